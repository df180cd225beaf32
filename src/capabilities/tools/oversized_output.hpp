// An oversized tool result saved whole and shown as its head, a marker naming the shown and the
// hidden byte ranges, and its tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/tools/artifact_store.hpp"

namespace quorvel::capabilities::tools::output_artifact {

inline constexpr std::string_view kThresholdVariable = "QUORVEL_TOOL_OUTPUT_THRESHOLD_BYTES";
inline constexpr std::uint64_t kDefaultThresholdBytes = 51200;
inline constexpr std::uint64_t kThresholdFloorBytes = 46080;
inline constexpr std::uint64_t kThresholdCeilingBytes = 4194304;
inline constexpr std::size_t kHeadBytes = 32768;

// The size above which a result is cut: the environment's value when it is an unsigned integer,
// else the configured one, clamped to [floor, ceiling]; the default when neither is given.
std::uint64_t output_threshold(std::optional<std::string_view> environment, std::optional<std::uint64_t> configured);

// Where the head ends: at most kHeadBytes, never inside a character.
std::size_t head_end(std::string_view text);

// Leaves `text` alone when it is at most `threshold` bytes long. Otherwise saves it whole in
// `store` (when it fits under the artifact ceiling) and replaces it by head, note and tail; a save
// that fails only changes the note.
void cut_oversized_output(const artifacts::SessionArtifactStore& store, std::string& text, std::uint64_t threshold);

}  // namespace quorvel::capabilities::tools::output_artifact
