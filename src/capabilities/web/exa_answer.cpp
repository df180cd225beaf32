// The Exa back end: its URL and JSON-RPC body, and reading its event-stream answer.
#include "capabilities/web/search_answers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/tool_output.hpp"

namespace quorvel::capabilities::web::web_search {

namespace exa_answer_detail {

// The texts of one parsed line, joined by an empty line; empty when it has none.
std::string line_texts(const nlohmann::json& value) {
    // Parsed once and shared by later calls. The whole path is tested with contains() first,
    // because at() throws when a step is missing.
    static const nlohmann::json::json_pointer kContent("/result/content");
    if (!value.is_object() || !value.contains(kContent)) return {};
    const nlohmann::json& content = value.at(kContent);
    if (!content.is_array()) return {};
    std::string out;
    bool first = true;
    for (const nlohmann::json& item : content) {
        // Items that are not objects, or have no string "text", are passed over without losing the
        // texts around them.
        if (!item.is_object()) continue;
        auto text = item.find("text");
        if (text == item.end() || !text->is_string()) continue;
        // The flag, not an empty `out`, decides on the separator, so an empty first text still
        // counts: "" and "b" give "\n\nb".
        if (!first) out += "\n\n";
        out += text->get_ref<const std::string&>();
        first = false;
    }
    return first ? std::string() : out;
}

}  // namespace exa_answer_detail

// Escapes every byte outside the unreserved URI characters, so "a b+c" becomes "a%20b%2Bc". Unlike
// the form encoding used for DuckDuckGo, a space is "%20", '~' stays and '*' is escaped.
std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// Keeps the endpoint's scheme, host and port, and sets the path to "/mcp". Any query the endpoint
// had is lost either way: replaced when a key is given, removed when `key` is null.
std::optional<std::string> exa_url(std::string_view endpoint, const std::string* key) {
    auto parsed = boost::urls::parse_uri(endpoint);
    if (!parsed) return std::nullopt;
    boost::urls::url url(*parsed);
    url.set_path("/mcp");
    url.remove_fragment();
    if (key) {
        // set_encoded_query expects text that is already escaped, so the key must go through
        // percent_encode; a raw '&' or '#' would otherwise break the query.
        url.set_encoded_query("exaApiKey=" + percent_encode(*key));
    } else {
        url.remove_query();
    }
    return std::string(url.buffer());
}

// The host alone, without port or user info; empty when the endpoint does not parse.
std::string endpoint_host(std::string_view endpoint) {
    auto parsed = boost::urls::parse_uri(endpoint);
    return parsed ? std::string(parsed->encoded_host()) : std::string();
}

// Builds the tool call as JSON with its keys in the order written here. dump() throws on a string
// that is not valid UTF-8, so `query` has to be valid already.
std::string exa_request_body(std::string_view query, std::size_t count) {
    nlohmann::ordered_json body = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params", {{"name", "web_search_exa"}, {"arguments", {{"query", query}, {"numResults", count}}}}},
    };
    return body.dump();
}

// Scans the event stream line by line, and the first "data:" line that carries text becomes the
// answer; later ones are not read. Other fields, unparsable data and messages without text are
// skipped.
kernel::ToolResult exa_answer(std::string_view query, std::string_view body) {
    for (std::string_view rest = body; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // At the last line `end` is npos and adding 1 would wrap to 0, restarting the scan for
        // ever; an empty rest ends it instead.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with("data:")) continue;
        line = quorvel::text::trim(line.substr(5));
        const nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) continue;
        const std::string texts = exa_answer_detail::line_texts(value);
        if (texts.empty()) continue;
        const std::string_view trimmed = quorvel::text::trim(texts);
        // Text made only of whitespace ends the search and falls through to the error below,
        // unlike a line with no text, which is skipped.
        if (trimmed.empty()) break;
        return tools::tool_output(fmt::format("Search results for \"{}\":\n\n{}", query, trimmed), false);
    }
    return tools::tool_output(fmt::format("Exa web search returned no usable results for '{}' ({} bytes received).",
                                          query, body.size()),
                              true);
}

// Adds the start of a reply to an error message. The body is decoded before the cut at 500, so the
// cut works on valid UTF-8; a blank body leaves the message without a dangling colon.
std::string append_body_excerpt(std::string message, std::string_view body) {
    const std::string text = utf8::decode_lossy(body);
    const std::string_view excerpt = utf8::truncate_scalars(quorvel::text::trim(text), 500);
    if (excerpt.empty()) return message;
    return fmt::format("{}: {}", message, excerpt);
}

}  // namespace quorvel::capabilities::web::web_search
