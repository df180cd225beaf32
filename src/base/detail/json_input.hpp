// Input plumbing shared by the strict JSON readers: a position-publishing iterator and the
// cleaning of the JSON library's error texts.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace quorvel::json::detail {

// Walks the input and publishes how far the parser has read, so that callbacks know where they are.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        *cursor_ = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** cursor_;
};

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." keeps
// what follows the position; bytes that are not UTF-8 ("last read: '...'") are replaced.
inline std::string clean_parse_reason(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
        const auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    const auto column = what.find("column ");
    if (what.starts_with("parse error") && column != std::string_view::npos) {
        const auto colon = what.find(": ", column);
        if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    } else if (what.starts_with("parse error: ")) {
        what.remove_prefix(13);
    }
    return utf8::decode_lossy(what);
}

}  // namespace quorvel::json::detail
