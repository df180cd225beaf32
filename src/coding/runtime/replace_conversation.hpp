// ReplaceConversation (tag 44): replaces the session's conversation with a prepared one and brings
// the agent back up on it; a failure puts the conversation back, or stops the runtime when what
// is stored can no longer be vouched for.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

async::Task<void> replace_conversation(RuntimeState& state, command::ReplaceConversation& command);

}  // namespace quorvel::coding::runtime
