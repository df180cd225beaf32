// The program's name and version for the command line, from the shared build constants.
#pragma once

#include "base/build_info.hpp"

namespace quorvel::cli {

using build::kCommit;
using build::kProgramName;
using build::kVersion;
using build::kVersionText;

}  // namespace quorvel::cli
