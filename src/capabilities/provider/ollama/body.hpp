// The Ollama chat request body.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "capabilities/provider/ollama/settings.hpp"
#include "capabilities/provider/provider.hpp"

namespace quorvel::capabilities::provider::ollama {

// Declares the one function that turns settings, messages, tools and options into the JSON body of
// a chat request, reading its inputs without changing them.
nlohmann::ordered_json build_body(const Settings& settings, const std::vector<kernel::Message>& messages,
                                  const std::vector<kernel::ToolDef>& tools, const RequestOptions& options);

}  // namespace quorvel::capabilities::provider::ollama
