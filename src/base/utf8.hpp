// UTF-8 helpers: validity, scalar counts, cutting at character boundaries, lossy decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One step of decoding. An invalid sequence yields U+FFFD with `length` covering its maximal
// subpart (at least one byte), so a loop over decode() never stalls.
struct Decoded {
    char32_t scalar;
    std::size_t length;
    bool valid;
};
// `text` must not be empty.
Decoded decode(std::string_view text);

bool is_valid(std::string_view text);

// Unicode scalar values in `text`; each invalid sequence counts as one (as after lossy decoding).
std::size_t scalar_count(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// The prefix holding the first `max_scalars` scalars (invalid sequences count as one each).
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// `text` with every invalid sequence replaced by U+FFFD, one per maximal subpart.
std::string decode_lossy(std::string_view text);

// Appends the UTF-8 form of `scalar`; surrogates and values above U+10FFFF append U+FFFD.
void append(std::string& out, char32_t scalar);

}  // namespace quorvel::utf8
