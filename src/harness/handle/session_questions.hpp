// Recording approval questions and their decisions in the session that owns the asking agent.
#pragma once

#include <optional>
#include <string>

#include "kernel/session/event.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::session {

// Commits `asked` into the session of `agent::current_realm_agent`; nothing without one.
void commit_asked(const plexus::Context& ctx, kernel::session::Question question);

// Commits `answered` into the same session. "by" is "auto mode" for an automatic decision,
// else the description of the visible `user-questions` service, else "nobody".
void commit_answered(const plexus::Context& ctx, std::optional<std::string> answer, bool automatic);
void commit_answered(const plexus::Context& ctx, std::optional<std::string> answer);

}  // namespace quorvel::harness::session
