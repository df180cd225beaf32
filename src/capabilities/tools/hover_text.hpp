// The texts of a language server's answer items (hover contents and the like).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::capabilities::tools {

// A string item whole; any other item's "value" member when that is a string; the rest skipped.
std::vector<std::string> hover_text_items(const std::vector<nlohmann::json>& items);

}  // namespace quorvel::capabilities::tools
