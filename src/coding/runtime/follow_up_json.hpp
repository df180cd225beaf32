// The JSON the follow-ups answer and send: the follow-up state and the one-shot task's payload.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "coding/runtime/follow_up.hpp"

namespace quorvel::coding::runtime::follow_up {

// {"prompt", "current_task", "new_session", "execution_id"}, in that order.
nlohmann::ordered_json state_json(const std::optional<PendingFollowUp>& pending);

// {"task": the one-shot scheduled task} for a validated new-session follow-up.
nlohmann::ordered_json launch_payload(const NewSession& session, const std::string& source_session,
                                      std::uint64_t source_turn, std::int64_t created_at);

}  // namespace quorvel::coding::runtime::follow_up
