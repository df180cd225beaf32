// Content hashes: SipHash-1-3 with zero keys, and SHA-256 as lower-case hexadecimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::hash {

// SipHash-1-3 with both keys 0 over `bytes`.
std::uint64_t siphash13(std::string_view bytes);

// `value` as 16 lower-case hexadecimal digits.
std::string hex16(std::uint64_t value);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace quorvel::hash
