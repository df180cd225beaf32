// A text in double quotes with quotes, backslashes and control characters escaped, as error and
// log messages show values ("a\"b\n\u{1b}").
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

std::string debug_quoted(std::string_view text);

}  // namespace quorvel
