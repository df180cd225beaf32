// Repair of almost-JSON tool-call arguments from models, and tool schema normalisation.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace quorvel::capabilities::tools::repair {

inline constexpr std::size_t kRepairSizeLimit = 524'288;

// The argument text made valid JSON where that is possible; otherwise the input unchanged.
std::string repair_tool_arguments(std::string_view tool_name, std::string_view arguments);

// Gives every object schema `properties` and `required` where missing, recursively, in place.
void normalize_tool_schema(nlohmann::ordered_json& schema);
// The same on a copy.
nlohmann::ordered_json normalized_tool_schema(const nlohmann::ordered_json& schema);

}  // namespace quorvel::capabilities::tools::repair
