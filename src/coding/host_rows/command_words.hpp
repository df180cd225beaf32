// Command arguments as words: the text split at runs of Unicode white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::coding::host_rows {

// The words of `text` in order; never an empty word.
std::vector<std::string_view> command_words(std::string_view text);
// The words joined by single blanks.
std::string joined_words(std::string_view text);

}  // namespace quorvel::coding::host_rows
