// Reading a conversation for the verification cadence: the newest counting edit since the
// person's message, whether a check ran after it, and whether the reminder was already given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::coding::policy_rows {

inline constexpr std::string_view kVerifyNudge =
    "You made code edits but have not verified them. Run a fast check (`cargo check`, `tsc --noEmit`, or the "
    "equivalent for this project) to catch errors before finishing. Do NOT start a long-running process (dev "
    "server, watcher, full build).";

struct CadenceScan {
    std::size_t person_index = 0;       // the person's newest typed message; 0 when there is none
    std::optional<std::string> marker;  // the call id of the newest counting edit
    bool verified = false;              // a check of that edit ran since and passed
};

// Scans from the person's newest typed message on. An edit counts when it succeeded and touched a
// workspace file that is not documentation; a check counts only when it was sent after the edit's
// result (same marker), and a background check only once its poll reports exit code 0.
CadenceScan scan_cadence(const std::vector<kernel::Message>& messages, std::string_view working_dir,
                         std::optional<std::string_view> home);

// Whether an injected reminder follows the successful result of the `marker` call, from `from` on.
bool nudge_already_given(const std::vector<kernel::Message>& messages, std::size_t from, std::string_view marker);

}  // namespace quorvel::coding::policy_rows
