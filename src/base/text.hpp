// Small text helpers every component shares: white-space trimming, ASCII case, replacing text and near-miss names.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::text {

// Unicode White_Space: ASCII white space, U+0085, the no-break space U+00A0 and the other
// Unicode spaces and separators. One rule everywhere: a no-break space counts as white space.
bool is_unicode_space(char32_t c);

// Unicode white space cut from both ends, the start or the end. Bytes that are not UTF-8 stop
// the trimming like any other character.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Only ASCII white space (space, tab, line breaks, form feed, vertical tab) cut from both ends,
// for wire formats and file formats that define it so.
std::string_view trim_ascii(std::string_view text);
bool is_blank(std::string_view text);

// 'A' to 'Z' lowered; every other byte kept.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Every occurrence of `from` (not empty) replaced by `to`, left to right; replaced text is not
// searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// Edits turning `a` into `b`: insertions, deletions, substitutions and swaps of neighbours.
std::size_t edit_distance(std::string_view a, std::string_view b);
// The one name of `names` that `key` most likely misspells (letters swapped, dropped, added or
// changed, case, '-' for '_'): within one edit for keys of up to three characters, two otherwise.
// Nothing when no name is that close or two are equally close.
std::optional<std::string_view> closest_name(std::span<const std::string_view> names, std::string_view key);

}  // namespace quorvel::text
