// The program's name, version and default server ports for the command line.
#pragma once

#include <cstdint>

#include "base/build_info.hpp"

namespace quorvel::cli {

using build::kCommit;
using build::kProgramName;
using build::kVersion;
using build::kVersionText;

// Default ports of the servers the command line starts: the daemon for editors, and the browser
// interface on the next port so that the two never compete.
inline constexpr std::uint16_t kDaemonDefaultPort = 13456;
inline constexpr std::uint16_t kWebUiDefaultPort = 13457;

}  // namespace quorvel::cli
