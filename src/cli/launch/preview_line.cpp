// Previews and character counts over UTF-8 text.
#include "cli/launch/preview_line.hpp"

namespace quorvel::cli {

namespace preview_line_detail {

// The length of the sequence starting at `i`, 1 for a byte that starts none.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    // A lead of 0xF5 or above took the three-byte branch, so this check turns it back into a
    // single byte. The bound covers a sequence cut off by the end of the text and keeps the reads
    // of `text[i + k]` inside it.
    if (lead >= 0xF5 || i + length > text.size()) return 1;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

}  // namespace preview_line_detail

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += preview_line_detail::sequence_length(text, i)) ++count;
    return count;
}

std::string preview_line(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    for (; i < text.size() && chars < limit; ++chars) {
        const std::size_t length = preview_line_detail::sequence_length(text, i);
        if (text[i] == '\n') out.push_back(' ');
        else out.append(text.substr(i, length));
        i += length;
    }
    // Stopping short of the end means the limit ended the loop: "abcd" with limit 3 gives
    // "abc...", while "abc" stays as it is. A limit of 0 turns non-empty text into "..." alone.
    if (i < text.size()) out += "...";
    return out;
}

}  // namespace quorvel::cli
