// Notices that tell the model about changes it cannot see for itself: a new model, effort or
// thinking mode, or a rewind of the conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::coding::runtime {

struct RuntimeConfig;

// `text` inside the system-reminder tags, with nothing around it.
std::string system_reminder(std::string_view text);

// The reminder for what changed between two configurations; none when nothing the model must
// know did.
std::optional<std::string> model_change_notice(const RuntimeConfig& before, const RuntimeConfig& after);

std::string rewind_notice();

}  // namespace quorvel::coding::runtime
