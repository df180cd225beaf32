// Small text helpers shared inside the kernel: ASCII case folding, Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::kernel::detail {

std::string ascii_lower(std::string_view text);
bool is_unicode_space(char32_t c);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_unicode(std::string_view text);

}  // namespace quorvel::kernel::detail
