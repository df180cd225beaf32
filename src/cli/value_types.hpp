// The unsigned value types of arguments: what text each accepts and the reason it refuses the rest.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/spec.hpp"

namespace quorvel::cli {

struct UnsignedType {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    // Widths up to 32 bits are read as a signed 64-bit number first, so "-1" is reported as out
    // of range rather than as a bad digit.
    bool read_signed = false;
    // The machine word takes one leading "+"; the fixed widths take digits only.
    bool plus_sign = false;
};

inline constexpr UnsignedType kUnsigned16{0, std::numeric_limits<std::uint16_t>::max(), true, false};
inline constexpr UnsignedType kUnsigned32{0, std::numeric_limits<std::uint32_t>::max(), true, false};
inline constexpr UnsignedType kPositive32{1, std::numeric_limits<std::uint32_t>::max(), true, false};
inline constexpr UnsignedType kUnsigned64{0, std::numeric_limits<std::uint64_t>::max(), false, false};
inline constexpr UnsignedType kMachineWord{0, std::numeric_limits<std::size_t>::max(), false, true};

// The number `text` stands for, or the reason it is refused ("invalid digit found in string",
// "70000 is not in 0..=65535", ...).
Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, const UnsignedType& type);

// The parser's check for an argument of `type`.
ValueCheck unsigned_check(UnsignedType type);

}  // namespace quorvel::cli
