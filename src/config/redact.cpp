// Removing known secret values from texts.
#include "config/redact.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvel::config {
namespace {

// Replaces known secrets in a text with a fixed marker. redact_secrets sorts the non-empty
// secrets, then lets redact_json walk the text if it parses as JSON, or passes it whole to
// replace_all, which makes one pass per secret over the result of the passes before.
std::string replace_all(std::string text, const std::vector<std::string_view>& ordered) {
    for (std::string_view secret : ordered) {
        std::string out;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(secret, from)) != std::string::npos; from = at + secret.size()) {
            out.append(text, from, at - from);
            out.append(kRedacted);
        }
        if (from == 0) continue;
        out.append(text, from, std::string::npos);
        text = std::move(out);
    }
    return text;
}

void redact_json(nlohmann::ordered_json& value, const std::vector<std::string_view>& ordered) {
    if (value.is_string()) {
        value = replace_all(value.get<std::string>(), ordered);
    } else if (value.is_array() || value.is_object()) {
        // Iterating an object yields its values, so keys stay untouched.
        for (auto& item : value) redact_json(item, ordered);
    }
}

}  // namespace

std::string redact_secrets(const SecretSet& secrets, std::string_view text) {
    if (secrets.empty()) return std::string(text);
    std::vector<std::string_view> ordered;
    for (const auto& s : secrets) {
        // An empty secret would match without advancing the search, and replace_all would never
        // end.
        if (!s.empty()) ordered.push_back(s);
    }
    // With "abc" before "abcdef", the text "abcdef" would become "<redacted>def" and show the
    // longer secret's tail.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    if (auto doc = json::parse(text)) {
        redact_json(*doc, ordered);
        return json::dump_compact(*doc);
    }
    return replace_all(std::string(text), ordered);
}

}  // namespace quorvel::config
