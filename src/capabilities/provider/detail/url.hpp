// URL parsing through libcurl's URL API, the same parser the transfers use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::capabilities::provider::detail {

struct UrlParts {
    std::string scheme;
    std::string host;  // without brackets for IPv6
    std::string port;  // empty when not given
    std::string path;
};

std::optional<UrlParts> parse_url(std::string_view url);
// The URL with user name, password, query and fragment removed; nothing when it does not parse.
std::optional<std::string> strip_url_secrets(std::string_view url, bool keep_query = false);
// Removes user information (and query, fragment) from every URL found inside a text.
std::string strip_urls_in_text(std::string_view text);

}  // namespace quorvel::capabilities::provider::detail
