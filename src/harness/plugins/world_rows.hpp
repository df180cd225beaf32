// The configuration of the filesystem world rows, and the local world it describes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/world/local_world.hpp"

namespace quorvel::harness::tool_rows {

// The configuration of `fs-local` and `fs-readonly`.
struct FsRow {
    static constexpr std::string_view kName = "FsRow";
    std::optional<std::string> root;         // the fence root
    bool read_only = false;                  // refuse every change
    bool writes_only = false;                // fence only writes; reads stay free
    std::vector<std::string> also_writable;  // further writable places when only writes are fenced
    std::vector<std::string> also_readable;  // further readable places

    template <class F>
    static void fields(F& f) {
        f("root", &FsRow::root);
        f("read_only", &FsRow::read_only);
        f("writes_only", &FsRow::writes_only);
        f("also_writable", &FsRow::also_writable);
        f("also_readable", &FsRow::also_readable);
    }
};

// The world `fs-local` (or, with `refuse_changes`, `fs-readonly`) builds from `row`. Readable
// places that cannot be resolved are left out.
std::shared_ptr<capabilities::world::LocalWorld> local_world_for(const FsRow& row, bool refuse_changes);

}  // namespace quorvel::harness::tool_rows
