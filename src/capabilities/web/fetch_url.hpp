// The URL of one fetch hop: parsed, normalised, and resolved against for redirects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "capabilities/web/ip_address.hpp"

namespace quorvel::capabilities::web::web_fetch {

struct FetchUrl {
    std::string text;    // the URL as it is requested and named in messages
    std::string scheme;  // lower-cased
    // ASCII lower-cased (international names in their ASCII form); an IPv6 literal without
    // brackets; empty when the URL has no host.
    std::string host;
    std::optional<IpAddress> literal;   // the host when it is an IP address literal
    std::optional<std::uint16_t> port;  // the explicit port

    // The explicit port, else 443 for https and 80 otherwise.
    std::uint16_t connect_port() const;
};

// An absolute URL; the error carries the parser's reason.
Result<FetchUrl> parse_fetch_url(std::string_view text);
// `reference` (absolute or relative) resolved against `base`.
Result<FetchUrl> resolve_fetch_url(const FetchUrl& base, std::string_view reference);

}  // namespace quorvel::capabilities::web::web_fetch
