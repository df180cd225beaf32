// Small text helpers shared inside the kernel: ASCII case folding, Unicode white space.
#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quorvel::kernel::detail {

using text::ascii_lower;
using text::is_unicode_space;
inline std::string_view trim_start_unicode(std::string_view text) { return text::trim_start(text); }
inline std::string_view trim_unicode(std::string_view text) { return text::trim(text); }

}  // namespace quorvel::kernel::detail
