// URL parsing for the fetch tool on Boost.URL, with host names brought to the ASCII form that
// the resolver, the address pins and libcurl all see alike.
#include "capabilities/web/fetch_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"

namespace quorvel::capabilities::web::web_fetch {

namespace {

Error fetch_url_error(std::string message) { return Error(ErrorKind::invalid_input, std::move(message)); }

// UTS #46 to-ASCII of a host name with non-ASCII letters.
Result<std::string> fetch_host_to_ascii(const std::string& host) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &status);
    if (U_FAILURE(status)) return fetch_url_error("international domain names are not available");
    std::string out(256, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    if (U_FAILURE(status) || info.errors != 0 || n <= 0) return fetch_url_error("invalid international domain name");
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A host libcurl and the resolver read the same way: letters, digits, '-', '.', '_'.
bool fetch_plain_host(std::string_view host) {
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<FetchUrl> fetch_url_from(boost::urls::url u) {
    u.normalize_scheme();
    FetchUrl out;
    out.scheme = text::ascii_lower(u.scheme());
    if (u.has_authority()) {
        switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            out.literal = IpAddress::parse(u.host_ipv4_address().to_string());
            out.host = out.literal ? out.literal->to_string() : "";
            break;
        case boost::urls::host_type::ipv6:
            out.literal = IpAddress::parse(u.host_ipv6_address().to_string());
            out.host = out.literal ? out.literal->to_string() : "";
            break;
        case boost::urls::host_type::ipvfuture:
            return fetch_url_error("unsupported IP address literal");
        default: {
            std::string name = text::ascii_lower(u.host_name());
            // The root dot names the same host; without it the pins and libcurl's lookup key agree.
            if (name.size() > 1 && name.back() == '.') name.pop_back();
            if (!name.empty() && !fetch_plain_host(name)) {
                const bool non_ascii = std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; });
                if (!non_ascii) return fetch_url_error("invalid domain character");
                auto ascii = fetch_host_to_ascii(name);
                if (!ascii) return std::move(ascii).error();
                name = text::ascii_lower(*ascii);
                if (!fetch_plain_host(name)) return fetch_url_error("invalid domain character");
            }
            // An all-numeric name such as 2130706433 is left to the resolver, whose answer the
            // guard then checks like any other.
            out.host = name;
            if (!name.empty()) u.set_host_name(name);
        }
        }
        if (u.has_port()) {
            if (u.port().empty()) {
                u.remove_port();
            } else {
                const auto number = u.port_number();
                if (number == 0 && u.port() != "0") return fetch_url_error("invalid port number");
                out.port = number;
            }
        }
    }
    if ((out.scheme == "http" || out.scheme == "https") && u.has_authority() && u.encoded_path().empty())
        u.set_encoded_path("/");
    u.normalize_path();
    u.remove_fragment();
    out.text = std::string(u.buffer());
    return out;
}

// Bytes outside ASCII percent-encoded, as a browser does before sending; a host written that way
// is decoded again and brought to its ASCII form above. Past the host, the characters browsers
// send escaped or raw but RFC 3986 forbids ("?a[]=1", "{x}", "a|b", a space) are escaped too, so
// such everyday links parse instead of being refused.
std::string fetch_url_escape_non_ascii(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kLooseAfterHost = " \"<>[]^`{|}";
    // Where the authority ends: after "scheme://host" or a "//host" reference; a relative
    // reference has none.
    std::size_t host_end = 0;
    if (const auto scheme_end = text.find("://");
        scheme_end != std::string_view::npos && text.find_first_of("/?#") == scheme_end + 1)
        host_end = text.find_first_of("/?#", scheme_end + 3);
    else if (text.substr(0, 2) == "//")
        host_end = text.find_first_of("/?#", 2);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const bool past_host = host_end != std::string_view::npos && i >= host_end;
        if (byte < 0x80 && !(past_host && kLooseAfterHost.find(c) != std::string_view::npos)) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

}  // namespace

std::uint16_t FetchUrl::connect_port() const {
    if (port) return *port;
    return scheme == "https" ? 443 : 80;
}

Result<FetchUrl> parse_fetch_url(std::string_view raw) {
    const std::string escaped = fetch_url_escape_non_ascii(text::trim_ascii(raw));
    auto parsed = boost::urls::parse_uri(escaped);
    if (!parsed) return fetch_url_error(parsed.error().message());
    return fetch_url_from(boost::urls::url(*parsed));
}

Result<FetchUrl> resolve_fetch_url(const FetchUrl& base, std::string_view reference) {
    auto base_view = boost::urls::parse_uri(base.text);
    if (!base_view) return fetch_url_error(base_view.error().message());
    const std::string escaped = fetch_url_escape_non_ascii(text::trim_ascii(reference));
    auto ref = boost::urls::parse_uri_reference(escaped);
    if (!ref) return fetch_url_error(ref.error().message());
    boost::urls::url dest;
    auto resolved = boost::urls::resolve(*base_view, *ref, dest);
    if (!resolved) return fetch_url_error(resolved.error().message());
    return fetch_url_from(std::move(dest));
}

}  // namespace quorvel::capabilities::web::web_fetch
