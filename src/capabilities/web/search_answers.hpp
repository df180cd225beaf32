// Turning the search back ends' answers into the text the model reads: Exa's event stream and
// DuckDuckGo's results page, and the requests that ask for them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/tool_result.hpp"

namespace quorvel::capabilities::web::web_search {

struct SearchResult {
    std::string title;
    std::string url;
    std::string snippet;
};

// Everything but the unreserved characters escaped, so no value can change a query's shape.
std::string percent_encode(std::string_view value);

// The Exa URL: the endpoint's origin with the path "/mcp", and the key, percent-encoded, as
// "exaApiKey". None when the endpoint is not a URL.
std::optional<std::string> exa_url(std::string_view endpoint, const std::string* key);
// The endpoint's host name, for messages.
std::string endpoint_host(std::string_view endpoint);
// The JSON-RPC call of Exa's search tool.
std::string exa_request_body(std::string_view query, std::size_t count);
// The texts of the first `data:` line that has any, or the "no usable results" failure.
kernel::ToolResult exa_answer(std::string_view query, std::string_view body);

// DuckDuckGo's HTML results page, with the form field `q`.
std::optional<std::string> duckduckgo_url(std::string_view endpoint);
std::string duckduckgo_form(std::string_view query);
// Up to `count` results with a title and an http(s) link, in page order.
std::vector<SearchResult> scrape_duckduckgo(std::string_view html, std::size_t count);
kernel::ToolResult duckduckgo_answer(std::string_view query, std::string_view body, std::size_t count);
// A result link: DuckDuckGo's redirect ("uddg=") unwrapped, "//" given https.
std::string result_link(std::string_view href);

// "{message}: {first 500 characters of the trimmed body}", or the message when the body is blank.
std::string append_body_excerpt(std::string message, std::string_view body);

}  // namespace quorvel::capabilities::web::web_search
