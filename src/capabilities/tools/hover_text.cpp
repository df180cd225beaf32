// The texts of a language server's answer items.
#include "capabilities/tools/hover_text.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::capabilities::tools {

// Walks the items once and keeps their order. Skipped items leave no gap, so positions in the
// result need not match the input; empty strings are kept, and no items give an empty list.
std::vector<std::string> hover_text_items(const std::vector<nlohmann::json>& items) {
    std::vector<std::string> texts;
    for (const nlohmann::json& item : items) {
        if (item.is_string()) {
            texts.push_back(item.get<std::string>());
        } else if (item.is_object()) {
            auto value = item.find("value");
            if (value != item.end() && value->is_string()) texts.push_back(value->get<std::string>());
        }
    }
    return texts;
}

}  // namespace quorvel::capabilities::tools
