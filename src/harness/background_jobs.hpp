// The notification that one of an agent's background jobs has finished.
#pragma once

#include <string>
#include <utility>

#include "harness/agent.hpp"
#include "plexus/event.hpp"

namespace quorvel::harness {

// Published in the agent's realm.
struct BackgroundJobFinished {
    std::string session_id;  // the agent's
    std::string job_id;
};

namespace background_jobs {

inline void publish_finished(const Agent& agent, std::string job_id) {
    plexus::event::emit(agent.context(), BackgroundJobFinished{agent.name(), std::move(job_id)});
}

}  // namespace background_jobs

}  // namespace quorvel::harness
