// What the runtime does with a request the agent puts to the person: answer it at once, or show it
// (with a foreground deadline for a goal's question that a tool call asked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/async/task.hpp"
#include "config/json_value.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "harness/frontend.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

inline constexpr std::string_view kQuestionKind = "request_user_input";
inline constexpr std::string_view kApprovalKind = "approval";
// The largest question, as compact JSON, a goal's foreground wait takes.
inline constexpr std::size_t kForegroundPayloadBytes = 16384;
inline constexpr std::uint64_t kForegroundWaitSeconds = 120;

inline constexpr std::string_view kDelegatedWorkerRefusal =
    "This delegated goal worker cannot wait for a human answer. Report the question and blocker to your "
    "parent agent; continue only independent work. No answer or authorization was provided.";
inline constexpr std::string_view kOversizedQuestionRefusal =
    "Question exceeds the bounded foreground wait payload. Ask a concise question under 16 KiB, or continue "
    "independent work. No user answer or authorization was provided.";

struct RequestTriage {
    enum class Action : std::uint8_t {
        Show,         // record it and show it to the person
        AnswerNow,    // send `answer` and forget the request
        AutoApprove,  // send `answer`; show the request when that cannot be delivered
    };
    Action action = Action::Show;
    config::JsonValue answer;       // AnswerNow and AutoApprove
    bool foreground_deadline = false;  // Show: the question's wait is bounded
};

struct RequestContext {
    bool goal_active = false;
    bool auto_approve = false;
    bool coding_context = false;  // the runtime has its parts
};

// `payload` is the request as the asking side built it. The explicit-approval marker is read from
// its own top-level field, which the approval policy sets; the tool call's arguments travel inside
// it as text and are never read for the marker.
RequestTriage triage_request(std::string_view kind, const nlohmann::ordered_json& payload,
                             const RequestContext& context);

// The approval request demands the person's own answer.
bool requires_explicit_approval(const nlohmann::ordered_json& payload);

// A request the engine raised: answered at once, or recorded, timed when it is a bounded goal
// question, and shown to the front ends.
async::Task<void> on_person_request(RuntimeState& state, harness::frontend::Request request);

// The open requests of a finished tool call (the questions it asked, the approvals it waited for)
// are withdrawn and reported resolved.
void withdraw_call_requests(RuntimeState& state, std::string_view call_id);

// A front end's answer to an open request; answers the command's reply exactly once unless it
// throws (the caller, which keeps the request, answers it then).
async::Task<void> answer_question(RuntimeState& state, command::AnswerQuestion& request);

}  // namespace quorvel::coding::runtime
