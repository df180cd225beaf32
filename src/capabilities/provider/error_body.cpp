// Readers for model-service error bodies and objects.
#include "capabilities/provider/error_body.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "capabilities/provider/detail/text_util.hpp"
#include "config/url.hpp"

namespace quorvel::capabilities::provider::openai_compat {
namespace {

using ErrorJson = nlohmann::json;
using detail::ascii_lower;
using detail::contains;
using detail::trim;

// Parses without exceptions; malformed text gives nothing. The literal `null` is valid JSON and
// does give a value, so callers still check for an object.
std::optional<ErrorJson> parse_json(std::string_view text) {
    ErrorJson v = ErrorJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// Services send codes as 429 or as "429", and both become the same text. An empty string, null, a
// boolean or a container counts as no code.
std::optional<std::string> number_or_string(const ErrorJson& v) {
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return v.dump();
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    return std::nullopt;
}

}  // namespace

// The limit counts bytes of the original text. The ellipsis comes on top, so a shortened result
// may be three bytes longer than kErrorTextLimit.
std::string truncate_error_text(std::string_view text) {
    if (text.size() <= kErrorTextLimit) return std::string(text);
    return std::string(detail::utf8_prefix(text, kErrorTextLimit)) + "…";
}

// Type "rate_limit", code 429 and message "slow down" give "[rate_limit/429] slow down". Members
// of the wrong type are ignored, and a value that is not an object gives an empty text. The prefix
// counts towards the length limit.
std::string error_object_text(const ErrorJson& object) {
    std::string message;
    std::optional<std::string> type, code;
    if (object.is_object()) {
        if (auto it = object.find("message"); it != object.end() && it->is_string())
            message = std::string(trim(it->get_ref<const std::string&>()));
        if (auto it = object.find("type"); it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            type = it->get<std::string>();
        if (auto it = object.find("code"); it != object.end()) code = number_or_string(*it);
    }
    std::string prefix;
    if (type && code) prefix = "[" + *type + "/" + *code + "] ";
    else if (type) prefix = "[" + *type + "] ";
    else if (code) prefix = "[" + *code + "] ";
    return truncate_error_text(prefix + message);
}

// Looks in "detail", then "error", then a top-level "message", and falls back to the raw body. A
// "detail" that is neither object nor string, such as an array, is passed over so that "error" can
// still answer.
std::string error_text(std::string_view body) {
    auto root = parse_json(trim(body));
    if (!root) return truncate_error_text(body);
    if (root->is_object()) {
        for (const char* member : {"detail", "error"}) {
            auto it = root->find(member);
            if (it == root->end()) continue;
            if (it->is_object()) return error_object_text(*it);
            if (it->is_string()) return truncate_error_text(trim(it->get_ref<const std::string&>()));
        }
        if (auto it = root->find("message"); it != root->end() && it->is_string()) return error_object_text(*root);
    }
    return truncate_error_text(body);
}

std::optional<std::uint16_t> error_status(const ErrorJson& object) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find("code");
    if (it == object.end()) return std::nullopt;
    std::optional<std::uint64_t> n;
    if (it->is_number_unsigned()) n = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(it->get<std::int64_t>());
    else if (it->is_string()) {
        std::string_view s = trim(it->get_ref<const std::string&>());
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole string must be digits: "429" counts, "429x" stops early and is refused, and an
        // overflowing number sets ec.
        if (!s.empty() && ec == std::errc{} && p == s.data() + s.size()) n = v;
    }
    // Only 100 to 599 is taken as an HTTP status, so a service's own code such as 1301 yields
    // nothing. The range also makes the narrowing cast lossless.
    if (n && *n >= 100 && *n <= 599) return static_cast<std::uint16_t>(*n);
    return std::nullopt;
}

// A code that is present but unusable, such as null or an empty string, falls through to the type.
std::optional<std::string> error_code_text(const ErrorJson& object) {
    if (!object.is_object()) return std::nullopt;
    if (auto it = object.find("code"); it != object.end())
        if (auto c = number_or_string(*it)) return c;
    if (auto it = object.find("type"); it != object.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// Here "error" is asked before "detail", and a top-level code comes last. If "error" is a plain
// string, error_code_text returns nothing and the search goes on.
std::optional<std::string> body_error_code(const ErrorJson& root) {
    if (!root.is_object()) return std::nullopt;
    if (auto it = root.find("error"); it != root.end())
        if (auto c = error_code_text(*it)) return c;
    if (auto it = root.find("detail"); it != root.end())
        if (auto c = error_code_text(*it)) return c;
    if (auto it = root.find("code"); it != root.end()) return number_or_string(*it);
    return std::nullopt;
}

std::optional<std::string> body_error_code_of_text(std::string_view body) {
    auto root = parse_json(trim(body));
    if (!root) return std::nullopt;
    return body_error_code(*root);
}

std::optional<ContentFilter> content_filter_message(std::string_view text) {
    const std::string lower = ascii_lower(text);
    bool hit = false;
    // The markers are compared with lowered text, so a new one must be written in lower case to
    // match.
    for (std::string_view marker : {"data_inspection_failed", "content_filter", "content_policy_violation",
                                    "inappropriate content", "不安全或敏感内容"})
        hit = hit || contains(lower, marker);
    if (!hit) return std::nullopt;
    // Stays `exchange` when the text names neither side. The output wording is tested first, so a
    // text that mentions both is filed as a reply.
    FilterDirection dir = FilterDirection::exchange;
    if (contains(lower, "output data") || contains(lower, "生成内容")) dir = FilterDirection::reply;
    else if (contains(lower, "input data") || contains(lower, "输入内容")) dir = FilterDirection::request;
    return ContentFilter{dir, std::string(trim(text))};
}

// If the URL does not parse, the text is cut at the first '?' or '#'; with neither present it is
// returned whole.
std::string display_url(std::string_view url) {
    if (auto clean = config::strip_url_secrets(url)) return *clean;
    std::size_t cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

std::optional<std::string> base_url_hint(std::string_view request_url) {
    std::string shown = display_url(request_url);
    for (std::string_view suffix : {"/chat/completions", "/responses"}) {
        if (shown.size() >= suffix.size() && shown.compare(shown.size() - suffix.size(), suffix.size(), suffix) == 0) {
            shown.resize(shown.size() - suffix.size());
            break;
        }
    }
    while (!shown.empty() && shown.back() == '/') shown.pop_back();
    auto parts = config::parse_url(shown);
    if (!parts) return std::nullopt;
    std::string_view path = parts->path;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view seg = path.substr(0, slash);
        // A 'v' followed by a digit marks a version, so "v1" and "v2beta" count and "video" does
        // not. The size test also skips the empty segment before the leading slash.
        if (seg.size() >= 2 && seg[0] == 'v' && seg[1] >= '0' && seg[1] <= '9') return std::nullopt;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return std::string(trim(shown)) + "/v1";
}

}  // namespace quorvel::capabilities::provider::openai_compat
