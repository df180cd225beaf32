// Several session files written as one unit, rolled back in reverse order on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::capabilities::session {

enum class CommitKind : std::uint8_t { Snapshot = 0, Presentation = 1, Metadata = 2 };

struct CommitEntry {
    std::filesystem::path path;
    std::string contents;
    std::optional<std::string> previous;  // absent: the file did not exist before
    CommitKind kind = CommitKind::Snapshot;
};

// Writes the entries in order; on the first failure restores (or removes) the files already
// written and returns that failure, or UncertainCommit when a restore failed too.
Result<void> commit_files(std::string_view id, const std::vector<CommitEntry>& entries);

}  // namespace quorvel::capabilities::session
