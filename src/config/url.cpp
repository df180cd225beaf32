// URL parsing through Boost.URL and the host-name rule.
#include "config/url.hpp"

#include "base/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>

namespace quorvel::config {
namespace {

using text::ascii_lower;

}  // namespace

std::string normalize_host(std::string_view host) {
    // Brackets go only as a pair, so "[::1]" becomes "::1". The size test also keeps front() and
    // back() off an empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string out = ascii_lower(host);
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

std::optional<UrlParts> parse_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& u = *parsed;
    UrlParts p;
    p.scheme = ascii_lower(u.scheme());
    if (u.has_authority()) {
        // IPv6 and later literals are taken as encoded; other hosts are percent-decoded before
        // normalising, so "%41pi.Dev." becomes "api.dev".
        const auto type = u.host_type();
        if (type == boost::urls::host_type::ipv6 || type == boost::urls::host_type::ipvfuture)
            p.host = normalize_host(u.encoded_host());
        else
            p.host = normalize_host(u.host());  // percent-decoded
    }
    if (u.has_port()) p.port = std::string(u.port());
    p.path = std::string(u.encoded_path());
    return p;
}

std::optional<std::string> strip_url_secrets(std::string_view url, bool keep_query) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    // The parse result is a read-only view into the caller's text, so the removals need this
    // owning copy.
    boost::urls::url u(*parsed);
    u.remove_userinfo();
    if (!keep_query) u.remove_query();
    u.remove_fragment();
    return std::string(u.buffer());
}

std::string strip_urls_in_text(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t mark = text.find("://", i);
        if (mark == std::string_view::npos) break;
        std::size_t start = mark;
        while (start > i && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                             text[start - 1] == '-' || text[start - 1] == '.'))
            --start;
        std::size_t end = mark + 3;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
               text[end] != '\'' && text[end] != '<' && text[end] != '>' && text[end] != ')')
            ++end;
        out.append(text.substr(i, start - i));
        std::string_view url = text.substr(start, end - start);
        // With no scheme in front of "://" there is no URL to parse, and the piece is copied as it
        // stands.
        if (start == mark) {
            out.append(url);
        } else if (auto clean = strip_url_secrets(url)) {
            out.append(*clean);
        } else {
            // Not parseable: still drop anything that looks like user information.
            std::string_view rest = url.substr(mark - start + 3);
            // An "@" counts only before the first slash: "h/p@x" has it in the path and stays
            // whole.
            std::size_t at = rest.find('@');
            std::size_t slash = rest.find('/');
            out.append(url.substr(0, mark - start + 3));
            out.append(at != std::string_view::npos && (slash == std::string_view::npos || at < slash) ? rest.substr(at + 1) : rest);
        }
        // The end lies at least three characters past the mark, so each round moves forward.
        i = end;
    }
    out.append(text.substr(i));
    return out;
}

}  // namespace quorvel::config
