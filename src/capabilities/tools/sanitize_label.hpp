// A name from the model or a tool made safe to show on one line of a status text.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::capabilities::tools {

inline constexpr std::size_t kLabelMaxChars = 80;

// Without C0 and C1 control characters (U+0000..U+001F, U+007F..U+009F), at most 80 characters;
// invalid UTF-8 shows as U+FFFD.
std::string sanitize_label(std::string_view text);

}  // namespace quorvel::capabilities::tools
