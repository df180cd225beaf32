// Command arguments as words: the text split at runs of Unicode white space.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::coding::host_rows {

// The words of `text` in order; never an empty word.
std::vector<std::string_view> command_words(std::string_view text);
// The words joined by single blanks.
std::string joined_words(std::string_view text);
// The text before its first white-space character and the text after that character; no second
// part when the text holds no white space.
std::pair<std::string_view, std::optional<std::string_view>> split_at_first_space(std::string_view text);

}  // namespace quorvel::coding::host_rows
