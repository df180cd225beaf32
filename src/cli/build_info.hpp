// Build constants: the program's name, version and commit.
#pragma once

#include <string_view>

namespace quorvel::cli {

inline constexpr std::string_view kProgramName = "quorvel";
inline constexpr std::string_view kVersion = "5.2.6";
inline constexpr std::string_view kCommit = "0f3c9a21";
// The version as the command line and the logs show it.
inline constexpr std::string_view kVersionText = "5.2.6 (0f3c9a21)";

}  // namespace quorvel::cli
