// Reads unsigned argument values and words the reasons for refusing them.
#include "cli/value_types.hpp"

namespace quorvel::cli {

namespace {

// Reads argument text as an unsigned number within a type's bounds, or words the refusal.
// parse_unsigned checks the form with all_digits, then the size with accumulate, then the type's
// range, so a bad digit is reported ahead of a size problem. unsigned_check wraps it for the
// parser and passes on only the refusal.
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Digits to a number no larger than `limit`; none when it is larger.
std::optional<std::uint64_t> accumulate(std::string_view digits, std::uint64_t limit) {
    std::uint64_t n = 0;
    for (char c : digits) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so n * 10 + d neither passes the limit nor wraps. With limit
        // 65535 and n 6553, digit 5 gives 65530 / 10 = 6553 and goes on; digit 6 gives 6552 and
        // stops.
        if (n > (limit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::string range_text(const UnsignedType& type) { return std::to_string(type.min) + "..=" + std::to_string(type.max); }

}  // namespace

Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, const UnsignedType& type) {
    if (text.empty()) return std::string(kEmpty);
    if (type.read_signed && text.front() == '-') {
        std::string_view digits = text.substr(1);
        if (!all_digits(digits)) return std::string(kInvalidDigit);
        constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
        std::optional<std::uint64_t> magnitude = accumulate(digits, kMagnitudeOfMin);
        if (!magnitude) return std::string(kTooSmall);
        // "-0" is read as 0 where the minimum is 0; with a minimum of 1 it is refused below and
        // shown as "0".
        if (*magnitude == 0 && type.min == 0) return std::uint64_t{0};
        std::string shown = *magnitude == 0 ? "0" : "-" + std::to_string(*magnitude);
        return shown + " is not in " + range_text(type);
    }
    std::string_view digits = text;
    if (type.plus_sign && digits.front() == '+') digits.remove_prefix(1);
    // A lone "+" leaves no digits and is refused here.
    if (!all_digits(digits)) return std::string(kInvalidDigit);
    constexpr std::uint64_t kSignedMax = std::numeric_limits<std::int64_t>::max();
    // The signed cap lets 70000 for a 16-bit type reach the range message below instead of
    // kTooLarge.
    std::optional<std::uint64_t> n = accumulate(digits, type.read_signed ? kSignedMax : type.max);
    if (!n) return std::string(kTooLarge);
    if (*n < type.min || *n > type.max) return std::to_string(*n) + " is not in " + range_text(type);
    return *n;
}

ValueCheck unsigned_check(UnsignedType type) {
    // The type is captured by value, so the check does not depend on the caller's copy.
    return [type](std::string_view value) -> std::optional<std::string> {
        Result<std::uint64_t, std::string> n = parse_unsigned(value, type);
        if (n) return std::nullopt;
        return std::move(n).error();
    };
}

}  // namespace quorvel::cli
