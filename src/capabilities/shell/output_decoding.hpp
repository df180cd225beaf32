// Command output bytes turned into text: UTF-16 when it looks like it, UTF-8, then the legacy
// encodings the locale suggests, then an encoding detector's guess.
#pragma once

#include <string>
#include <string_view>

#include "base/env.hpp"

namespace quorvel::capabilities::shell::bash {

inline constexpr unsigned kUtf8CodePage = 65001;

// The code page matching the locale's character set (LC_ALL, LC_CTYPE, then LANG): 65001 for
// UTF-8, 936 for GB18030/GBK, 950 for Big5, 932 for Shift_JIS, 949 for EUC-KR; 0 when unknown.
unsigned locale_code_page(const EnvSnapshot& env);

// With the process locale's code page.
std::string decode_shell_output(std::string_view bytes);
std::string decode_shell_output(std::string_view bytes, unsigned code_page);

}  // namespace quorvel::capabilities::shell::bash
