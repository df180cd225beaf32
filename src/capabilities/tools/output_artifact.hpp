// Long tool output cut to a tail preview, with the whole output saved as an artifact the model
// can page through with fetch_output.
#pragma once

#include <cstddef>
#include <string_view>

#include "capabilities/tools/artifact_store.hpp"
#include "kernel/tool_result.hpp"

namespace quorvel::capabilities::tools::output_artifact {

inline constexpr std::size_t kPreviewTailBytes = 12288;
inline constexpr std::size_t kArtifactCeilingBytes = 4194304;
inline constexpr std::size_t kFetchPageBytes = 65536;

// Exactly 16 characters, each 0-9 or a-f.
bool is_artifact_id(std::string_view text);

// Where a tail of at most kPreviewTailBytes starts, on a character boundary; 0 for short text.
std::size_t tail_start(std::string_view text);

// Keeps the last `lines` lines (0: no line limit) and at most kPreviewTailBytes of the output,
// behind a marker naming the cut and the saved artifact, and ends it with `status`. With `failed`
// the status is taken off the end before cutting, so it never counts as output.
void apply_tail_preview(const artifacts::SessionArtifactStore& store, kernel::ToolResult& output, std::size_t lines,
                        std::string_view status, bool failed, std::string_view prefix);

}  // namespace quorvel::capabilities::tools::output_artifact
