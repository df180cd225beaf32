// Recording approval questions and their decisions in the session of the asking agent.
#include "harness/handle/session_questions.hpp"

#include <utility>

#include "harness/agent.hpp"
#include "harness/session.hpp"
#include "harness/user_questions.hpp"

namespace quorvel::harness::session {

namespace ev = kernel::session::ev;

// The turn number is read from the session at the moment of the commit, so the question is filed
// under the turn the agent is in when it asks.
void commit_asked(const plexus::Context& ctx, kernel::session::Question question) {
    AgentRef agent = agent::current_realm_agent(ctx);
    if (!agent) return;
    commit(agent->context().core(), agent->context().realm(), *agent->session(),
           ev::Asked{agent->session()->turn(), std::move(question)});
}

void commit_answered(const plexus::Context& ctx, std::optional<std::string> answer, bool automatic) {
    AgentRef agent = agent::current_realm_agent(ctx);
    if (!agent) return;
    std::string by = "auto mode";
    if (!automatic) {
        // The service is looked up from the context that is current when the decision is made;
        // `ctx` serves only when there is no current one.
        auto questions = service::lookup_user_questions(plexus::context::current_or(ctx));
        by = questions ? questions->describe() : "nobody";
    }
    commit(agent->context().core(), agent->context().realm(), *agent->session(),
           ev::Answered{agent->session()->turn(), std::move(answer), std::move(by)});
}

// For decisions that did not come from auto mode, so the user questions service is named as the
// source.
void commit_answered(const plexus::Context& ctx, std::optional<std::string> answer) {
    commit_answered(ctx, std::move(answer), /*automatic=*/false);
}

}  // namespace quorvel::harness::session
