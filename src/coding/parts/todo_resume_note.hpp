// The note that tells the person and the model where a resumed session's todo list stood.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::coding::parts {

inline constexpr std::string_view kTodoListUnavailableNote = "任务清单暂不可用，请在继续前核对。";

// The list as last recorded (history and the session's todos sidecar) as a short note: counts and
// up to four open items. None when no list was ever recorded; the fixed "unavailable" note when
// the sidecar cannot be read. Reads the sidecar from disk.
std::optional<std::string> todo_resume_note(const std::vector<kernel::Message>& history,
                                            const std::filesystem::path& store_dir, std::string_view session_id);

}  // namespace quorvel::coding::parts
