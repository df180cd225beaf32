// Loading another session as a reference projection: its metadata and conversation read under a
// shared lock, every long text shortened, within fixed limits; and which catalogue entries may be
// offered as references.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "capabilities/session/catalog.hpp"
#include "capabilities/session/meta.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session::reference {

inline constexpr std::uint64_t kProjectionScanLimit = 67108864;
inline constexpr std::uint64_t kProjectionLineLimit = 16777216;
inline constexpr std::uint64_t kProjectionLinesLimit = 1000000;
inline constexpr std::uint64_t kProjectionSizeLimit = 8388608;
inline constexpr std::uint32_t kProjectionFormat = 15;

struct ReferenceProjection {
    SessionMeta meta;
    std::vector<kernel::Message> messages;
    bool shortened = false;
    std::optional<std::uint64_t> last_sequence;
};

// Not delegated, readable by this version, with a metadata file and a valid identity.
bool can_reference(const CatalogEntry& entry);

// `dir` is the project's session folder. Raw mode answers the messages as recorded, superseded
// and undone ones included; otherwise the conversation as a request would carry it. `clock`
// paces the waits for the metadata lock and for the log's shared lock.
Result<ReferenceProjection> load_projection(const std::filesystem::path& dir, std::string_view id,
                                            std::optional<std::string_view> query, bool raw,
                                            Clock& clock = system_clock());

}  // namespace quorvel::capabilities::session::reference
