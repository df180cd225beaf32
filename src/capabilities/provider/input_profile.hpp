// Where the bytes of a request body go (logged as one breakdown), and the optional wire dump.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.hpp"

namespace quorvel::capabilities::provider::input_profile {

inline constexpr std::string_view kTarget = "quorvel_capabilities::provider::input_profile";
inline constexpr std::string_view kMessage =
    "provider input size breakdown (JSON bytes, not tokens; text tags are marker-based)";

using SizeMap = std::map<std::string, std::size_t>;

struct InputProfile {
    std::size_t request_json_bytes = 0;
    SizeMap parts_json_bytes;
    SizeMap tagged_text_bytes;
    std::size_t mcp_tools = 0;
    std::size_t core_tools = 0;
    std::vector<std::pair<std::string, std::size_t>> largest_core_tools;

    bool operator==(const InputProfile&) const = default;
};

// Adds one text's bytes to the prompt sections it holds.
void classify_text(std::string_view text, SizeMap& sections);

InputProfile profile_body(const nlohmann::ordered_json& body);
// The debug form written in the log record.
std::string render(const InputProfile& profile);

// Logs the breakdown (when info is recorded for the target) and writes the wire dump when
// QUORVEL_WIRE_DUMP is "1". Never fails and never changes the body.
void record(const std::optional<std::filesystem::path>& wire_dump_dir, std::string_view model,
            const nlohmann::ordered_json& body, const EnvSnapshot& env = process_env());

// "org/model:latest" -> "org_model_latest".
std::string safe_model_name(std::string_view model);

}  // namespace quorvel::capabilities::provider::input_profile
