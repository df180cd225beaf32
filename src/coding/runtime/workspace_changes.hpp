// What changed in the workspace, for the front ends: the changed files with their line counts, or
// one file's diff, from the git working tree (against HEAD) or from the session's workspace
// snapshots in the rewind store (its baseline against a fresh capture).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/session/rewind_points.hpp"
#include "capabilities/session/rewind_store.hpp"

namespace quorvel::capabilities::shell::sensitive_path {
class SensitivePaths;
}

namespace quorvel::coding::runtime {

using capabilities::session::FileChangeSummary;

// Codes of the porcelain status letters.
inline constexpr std::uint8_t kStatusAdded = 0;
inline constexpr std::uint8_t kStatusModified = 1;
inline constexpr std::uint8_t kStatusDeleted = 2;
inline constexpr std::uint8_t kStatusRenamed = 3;
inline constexpr std::uint8_t kStatusCopied = 4;
inline constexpr std::uint8_t kStatusUntracked = 5;
inline constexpr std::uint8_t kStatusUnmerged = 6;
inline constexpr std::uint8_t kStatusOther = 7;
inline constexpr std::uint8_t kStatusUnchanged = 255;  // a blank column

inline constexpr std::string_view kNoWorkspaceSnapshots = "这个会话不做工作区快照";
inline constexpr std::string_view kCaptureUnavailable = "工作区快照现在取不到";

std::uint8_t git_status_code(char letter);

struct FileStatus {
    std::uint8_t status = kStatusUnchanged;
    std::uint8_t staged = 0;
    bool operator==(const FileStatus&) const = default;
};

struct WorkspaceChangesAnswer {
    std::vector<FileChangeSummary> files;
    std::vector<FileStatus> statuses;  // parallel to `files` in git mode, else empty
    std::optional<std::string> diff;   // set when a path was asked for and its diff obtained
    std::optional<std::string> note;   // why the changes could not be determined
    bool operator==(const WorkspaceChangesAnswer&) const = default;
};

// One record of `git status --porcelain -z`.
struct StatusRecord {
    std::string path;
    std::uint8_t index = kStatusUnchanged;
    std::uint8_t worktree = kStatusUnchanged;
    bool operator==(const StatusRecord&) const = default;
};

std::vector<StatusRecord> parse_porcelain_status(std::string_view output);
std::vector<FileChangeSummary> parse_numstat(std::string_view output);
// Each status record with the line counts of the first numstat entry of the same path.
WorkspaceChangesAnswer join_status_with_numstat(const std::vector<StatusRecord>& status,
                                                const std::vector<FileChangeSummary>& numstat);

struct WorkspaceChangesQuery {
    std::filesystem::path working_dir;
    bool git_mode = true;
    std::optional<std::string> path;
    // Sensitive locations are never diffed; none means no such test.
    const capabilities::shell::sensitive_path::SensitivePaths* sensitive = nullptr;
    capabilities::session::RewindStoreHandle store;  // snapshot mode's source, when the session has one
};

// Why a requested path may not be shown (absolute, "..", outside the working directory once
// resolved, sensitive), or none when it may.
std::optional<std::string> refused_path_note(const WorkspaceChangesQuery& query, std::string_view path);

// Blocking: runs git and the store. Every failure ends as the answer's note.
WorkspaceChangesAnswer collect_workspace_changes(const WorkspaceChangesQuery& query);
WorkspaceChangesAnswer git_workspace_changes(const std::filesystem::path& working_dir);
WorkspaceChangesAnswer git_file_diff(const std::filesystem::path& working_dir, const std::string& path);
WorkspaceChangesAnswer snapshot_workspace_changes(capabilities::session::RewindStore& store,
                                                  const std::optional<std::string>& path);

}  // namespace quorvel::coding::runtime
