// Commands the /bin/sh fallback cannot run: bash syntax that a plain POSIX sh (dash) lacks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::capabilities::shell::bash {

// Why sh cannot run `command` (a here-string or a process substitution), or nullopt.
std::optional<std::string> sh_incompatibility(std::string_view command);

// The refusal shown when no bash exists and sh cannot run the command.
std::string sh_refusal_message(std::string_view reason);

}  // namespace quorvel::capabilities::shell::bash
