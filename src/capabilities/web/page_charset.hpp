// Reading a downloaded page's bytes as text: the Content-Type charset, the page's own <meta>
// declaration, UTF-8, then an encoding detector.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::capabilities::web {

// The label after the first "charset=" of a Content-Type value (or a <meta> content value):
// quotes and spaces before it skipped, cut at a quote, ';' or white space. None when empty.
std::optional<std::string> charset_label(std::string_view content_type);

// The converter named by the first <meta> charset declaration among the first 4,096 bytes that
// names a known encoding, read as a browser reads it (a UTF-16 label there means UTF-8).
std::optional<const char*> document_encoding(std::string_view body);

// The body as UTF-8 text. Undecodable bytes never fail: they become U+FFFD.
std::string decode_page(std::optional<std::string_view> content_type, std::string_view body);

}  // namespace quorvel::capabilities::web
