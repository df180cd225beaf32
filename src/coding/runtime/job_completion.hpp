// Background jobs the model started and wants to hear about: awaiting the job a shell start
// announced, and telling the model once it has ended.
#pragma once

#include <string>
#include <string_view>

#include "coding/runtime/job_watch.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// The session whose background jobs this runtime may see: its stored session. An ephemeral
// runtime's harness session carries an id made when its harness was built, known to the runtime
// only through the records of the jobs it started; `job_id` (named by one of its own starts'
// answers) is looked up for it then.
std::string job_session(const RuntimeState& state, std::string_view job_id);

// Awaits the job a watched shell start's answer names, when the registry knows it for this
// runtime's session and it is not awaited already.
void watch_started_job(RuntimeState& state, std::string_view result_text);

// An awaited job has ended: the notice goes to the model as a continuation when the conversation
// can take one, else it waits among the pending notes; while the runtime cannot start work it is
// dropped.
void on_watched_job_end(RuntimeState& state, const WatchedJobEnd& end);

}  // namespace quorvel::coding::runtime
