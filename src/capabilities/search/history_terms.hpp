// Search terms for a project's conversation history: a free-text query in English, Chinese,
// Japanese or Korean cut into terms, and the one occurrence counter every history search uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::search {

bool is_cjk(char32_t c);
// 与 了 及 和 或 的
bool is_stop_char(char32_t c);

// Distinct, non-empty, lower-cased terms in the order they were first produced: ASCII words whole,
// other words as their letter and digit runs, CJK runs as overlapping character pairs.
std::vector<std::string> tokenize_query(std::string_view query);

// Occurrences of `term` in `text`, found left to right without overlapping; an empty term occurs
// nowhere.
std::size_t count_occurrences(std::string_view text, std::string_view term);

// `text` on one line (line feeds become spaces), cut to `count` characters with "…" after a cut.
std::string one_line(std::string_view text, std::size_t count);

}  // namespace quorvel::capabilities::search
