// URL parsing through libcurl's URL API.
#include "capabilities/provider/detail/url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace quorvel::capabilities::provider::detail {
namespace {

// Reads and cleans URLs with a libcurl URL handle that frees itself on each return path. parse_url
// and strip_url_secrets both start from parse_handle and read results back through get_part.
// strip_urls_in_text finds URL-like runs in free text and hands them to strip_url_secrets, so both
// uses share one set of removal rules.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Text without "://" is refused before libcurl sees it, so "localhost:8080/x" yields null.
// CURLU_NON_SUPPORT_SCHEME accepts schemes libcurl cannot transfer. The copy supplies the
// terminating zero a string_view lacks.
UrlPtr parse_handle(std::string_view url) {
    UrlPtr h(curl_url());
    if (!h) return nullptr;
    std::string s(url);
    if (s.find("://") == std::string::npos) return nullptr;
    if (curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
    return h;
}

// libcurl allocates the text, so it is copied and released with curl_free. A part that is absent
// comes back as an empty string.
std::string get_part(CURLU* h, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
    UrlPtr h = parse_handle(url);
    if (!h) return std::nullopt;
    UrlParts p;
    p.scheme = get_part(h.get(), CURLUPART_SCHEME);
    p.host = get_part(h.get(), CURLUPART_HOST);
    // "[::1]" becomes "::1"; the size test leaves a bare "[]" as it is.
    if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
    p.port = get_part(h.get(), CURLUPART_PORT);
    p.path = get_part(h.get(), CURLUPART_PATH);
    return p;
}

std::optional<std::string> strip_url_secrets(std::string_view url, bool keep_query) {
    UrlPtr h = parse_handle(url);
    if (!h) return std::nullopt;
    curl_url_set(h.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(h.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(h.get(), CURLUPART_OPTIONS, nullptr, 0);
    if (!keep_query) curl_url_set(h.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
    std::string out = get_part(h.get(), CURLUPART_URL);
    if (out.empty()) return std::nullopt;
    return out;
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
        if (start == mark) {
            out.append(url);
        } else if (auto clean = strip_url_secrets(url)) {
            out.append(*clean);
        } else {
            // Not parseable: still drop anything that looks like user information.
            std::string_view rest = url.substr(mark - start + 3);
            // An '@' counts only before the first '/': "u:p@h/a" becomes "h/a", while "h/@a" stays
            // whole.
            std::size_t at = rest.find('@');
            std::size_t slash = rest.find('/');
            out.append(url.substr(0, mark - start + 3));
            out.append(at != std::string_view::npos && (slash == std::string_view::npos || at < slash) ? rest.substr(at + 1) : rest);
        }
        i = end;
    }
    out.append(text.substr(i));
    return out;
}

}  // namespace quorvel::capabilities::provider::detail
