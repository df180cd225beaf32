// The rows that put the agent handle into a harness tree: `ui-handle` (the driver also judges
// approvals) and `ui-handle-questions` (the driver answers questions only).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "plexus/async.hpp"
#include "plexus/config_record.hpp"
#include "plexus/context.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::handle {

struct HandleRow {
    static constexpr std::string_view kName = "HandleRow";
    std::uint64_t ask_timeout_secs = 300;  // 0 waits without limit

    template <class F>
    static void fields(F& f) {
        f("ask_timeout_secs", &HandleRow::ask_timeout_secs);
    }
};

namespace handle_row {

// `approvals`: the driver is the tree's approval service (`ui-handle`).
plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config, bool approvals);
std::shared_ptr<plexus::Plugin> plugin();            // ui-handle
std::shared_ptr<plexus::Plugin> questions_plugin();  // ui-handle-questions

}  // namespace handle_row

}  // namespace quorvel::harness::handle
