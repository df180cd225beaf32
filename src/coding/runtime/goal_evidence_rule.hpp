// Whether a goal round produced new tool evidence: the rule that stops a goal after rounds that only
// repeat what earlier rounds already observed.
#pragma once

#include <span>

#include "kernel/message.hpp"

namespace quorvel::coding::runtime::goal {

// The latest segment runs from the last User message on (all messages without one). A result there
// is new evidence when its tool acts (anything but bash_poll, read_file, grep, glob and
// list_directory) and it succeeded; an observing or failed result only when its signature (tool,
// arguments, result text, error flag) was not seen before the segment, or nothing was.
bool has_new_tool_evidence(std::span<const kernel::Message> messages);

}  // namespace quorvel::coding::runtime::goal
