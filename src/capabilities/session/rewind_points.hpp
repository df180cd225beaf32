// Rewind points as the rewind ledger and its transaction journal write them, and the step that
// finds the points whose captured trees the rewind store has lost.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::capabilities::session {

struct FileChangeSummary {
    std::string path;
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
    bool binary = false;
    bool operator==(const FileChangeSummary&) const = default;
};

struct RewindPoint {
    std::uint64_t turn_id = 0;
    std::uint64_t prompt_number = 0;
    std::string prompt_preview;
    std::optional<std::string> before_tree;
    std::optional<std::string> after_tree;
    std::vector<FileChangeSummary> files;
    bool operator==(const RewindPoint&) const = default;
};

// A compact JSON object written piece by piece to a sink; the sink's first failure is returned
// and nothing more is written.
class JsonObjectWriter {
public:
    using Sink = std::function<Result<void>(std::string_view)>;
    explicit JsonObjectWriter(Sink sink) : sink_(std::move(sink)) {}

    Result<void> begin();
    // ",", when a member came before, then the quoted key and ":".
    Result<void> key(std::string_view key);
    Result<void> raw(std::string_view text);
    Result<void> end();

private:
    Sink sink_;
    bool first_ = true;
};

// Writes the member `key` as an array of points (trees left out when absent, `files` always).
Result<void> write_point_list(JsonObjectWriter& writer, std::string_view key, std::span<const RewindPoint> points);

struct MissingTrees {
    std::vector<std::string> trees;  // sorted, without duplicates
    std::uint64_t turn_id = 0;
    bool operator==(const MissingTrees&) const = default;
};

// The next point from the cursor on whose before or after tree is in `missing`; the cursor is
// left behind it. None when the points run out.
std::optional<MissingTrees> next_point_with_missing_trees(std::span<const RewindPoint>& cursor,
                                                          const std::set<std::string>& missing);

// The identifiers git's `cat-file --batch-check` output reports as "<id> missing".
std::set<std::string> missing_objects(std::string_view batch_check_output);

}  // namespace quorvel::capabilities::session
