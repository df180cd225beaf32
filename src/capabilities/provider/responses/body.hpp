// The Responses request body: instructions, input items, limits, tool choice, reasoning, tools.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "capabilities/provider/provider.hpp"
#include "capabilities/provider/responses/settings.hpp"

namespace quorvel::capabilities::provider::responses {

// The body of one round. `options` is already the effective one: an effort the service refused
// earlier has been cleared by the caller.
nlohmann::ordered_json build_body(const Settings& settings, const std::vector<kernel::Message>& messages,
                                  const std::vector<kernel::ToolDef>& tools, const RequestOptions& options);

// A tool call's argument text as sent: "{}" for blank text, else unchanged when JSON, else
// repaired, else wrapped as the `input` member of an object.
std::string input_arguments(const kernel::ToolCall& call);

}  // namespace quorvel::capabilities::provider::responses
