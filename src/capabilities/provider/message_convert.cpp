// System-message folding and tool-call argument objects.
#include "capabilities/provider/message_convert.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/provider/detail/text_util.hpp"

namespace quorvel::capabilities::provider {

void push_system_message(nlohmann::ordered_json& messages, std::string_view text) {
    if (!messages.is_array()) messages = nlohmann::ordered_json::array();
    if (!messages.empty()) {
        auto& last = messages.back();
        if (last.is_object() && last.contains("role") && last["role"] == "system") {
            std::string content;
            if (auto it = last.find("content"); it != last.end() && it->is_string()) content = it->get<std::string>();
            if (!content.empty() && !text.empty()) content += "\n\n";
            content.append(text);
            last["content"] = std::move(content);
            return;
        }
    }
    nlohmann::ordered_json message = nlohmann::ordered_json::object();
    message["role"] = "system";
    message["content"] = std::string(text);
    messages.push_back(std::move(message));
}

nlohmann::ordered_json arguments_object(std::string_view arguments) {
    auto parsed = parse_peer_json(detail::trim(arguments));
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return nlohmann::ordered_json::object();
}

nlohmann::ordered_json float_number(float value) {
    if (!std::isfinite(value)) return nullptr;
    // The shortest text that reads back as the same float, read as a double (locale-free both ways).
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double widened = static_cast<double>(value);
    if (written.ec == std::errc()) std::from_chars(text, written.ptr, widened);
    return widened;
}

std::optional<nlohmann::ordered_json> parse_peer_json(std::string_view text) {
    bool too_deep = false;
    auto depth_guard = [&too_deep](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
        if (depth > static_cast<int>(json::kMaxDepth)) too_deep = true;
        return !too_deep;
    };
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(text.begin(), text.end(), depth_guard,
                                                                 /*allow_exceptions=*/false);
    if (too_deep || value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace quorvel::capabilities::provider
