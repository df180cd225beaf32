// Showing a file or a URL with the desktop's default handler.
#pragma once

#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/result.hpp"

namespace quorvel::platform {

inline constexpr std::string_view kDesktopOpener = "xdg-open";

// Runs xdg-open (found on the PATH of `env`) with `target` as its one argument, never through a
// shell, and waits for it; whatever it starts lives on. A target xdg-open could read as an option
// is refused. Blocks: call it from a blocking thread.
Result<void> open_with_default_handler(const std::string& target, const EnvSnapshot& env);

}  // namespace quorvel::platform
