// The one URL parser of the configuration and the providers, with one rule for host names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::config {

struct UrlParts {
    std::string scheme;  // lower-cased
    std::string host;    // normalised (normalize_host); empty when the URL has no authority
    std::string port;    // as written; empty when not given
    std::string path;    // as written
};

// The form a host is compared in: percent-decoded, ASCII lower-cased, without IPv6 brackets and
// without the root dot of a fully qualified name ("Models.Example.DEV." is "models.example.dev"),
// so every guard sees the host the connection goes to.
std::string normalize_host(std::string_view host);

// An absolute URL (RFC 3986); nothing when it does not parse.
std::optional<UrlParts> parse_url(std::string_view url);

// The URL without user name, password and fragment, and without its query unless kept; nothing
// when it does not parse.
std::optional<std::string> strip_url_secrets(std::string_view url, bool keep_query = false);

// Every URL inside a text with its user information (and query, fragment) removed.
std::string strip_urls_in_text(std::string_view text);

}  // namespace quorvel::config
