// Full Unicode lower-casing through ICU's root locale.
#include "config/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvel::config {

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace quorvel::config
