// Replacing a session's conversation with an earlier state as one transaction, and taking it back:
// the in-memory path, the native path under the metadata lock, and the receipt that links them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "capabilities/session/presentation.hpp"
#include "capabilities/session/usage_stats.hpp"
#include "kernel/message.hpp"

namespace quorvel::harness {
class Agent;
}  // namespace quorvel::harness

namespace quorvel::coding::parts {
struct SessionBinding;
}  // namespace quorvel::coding::parts

namespace quorvel::coding::runtime {

struct RuntimeState;

struct SessionMutationError {
    std::string message;
    // The store may hold a half-written state.
    bool uncertain = false;
    // Another writer changed the stored conversation since the caller read it.
    bool conflict = false;
    bool operator==(const SessionMutationError&) const = default;
};

// A presentation entry a commit removed, with the place it had.
struct RemovedPresentation {
    std::uint64_t former_index = 0;
    std::uint64_t turn_id = 0;  // its AfterTurn anchor
    capabilities::session::PresentationRole role = capabilities::session::PresentationRole::User;
    std::string text;
    bool operator==(const RemovedPresentation&) const = default;
};

struct SessionMutationReceipt {
    // The byte length of `<id>.events` before the commit appended to it.
    std::optional<std::uint64_t> appended_log_length;
    std::vector<capabilities::session::TurnStat> turn_stats_before;
    std::vector<capabilities::session::TurnStat> removed_turn_stats;
    std::vector<RemovedPresentation> removed_presentation;
    std::uint32_t message_count_before = 0;
    std::uint32_t turn_count_before = 0;
    bool operator==(const SessionMutationReceipt&) const = default;
};

// No receipt: the in-memory path.
using MutationCommit = Result<std::optional<SessionMutationReceipt>, SessionMutationError>;
using MutationRollback = Result<void, SessionMutationError>;

// What a mutation works on: the runtime's session binding and its in-memory snapshot.
struct MutationBinding {
    const parts::SessionBinding& session;
    std::shared_ptr<const kernel::SessionSnapshot>& memory;
    const Clock& clock;
};

// `expected`: the conversation the caller believes is stored; `agent`: the conversation's main
// agent when its log can follow (agent_log_can_follow), which then gets the planned events after
// the files are committed. File work and lock retries run on the blocking pool.
async::Task<MutationCommit> commit_session_mutation(MutationBinding binding,
                                                    std::shared_ptr<const kernel::SessionSnapshot> expected,
                                                    kernel::SessionSnapshot target,
                                                    std::shared_ptr<harness::Agent> agent);

// Takes a commit back: `restore` is what the commit replaced, `committed` what it wrote.
async::Task<MutationRollback> roll_back_session_mutation(MutationBinding binding, kernel::SessionSnapshot restore,
                                                         kernel::SessionSnapshot committed,
                                                         std::optional<SessionMutationReceipt> receipt);

// True when the agent's committed log reaches `target` by `rewound` and `compacted` events alone
// (or needs nothing).
bool agent_log_can_follow(const harness::Agent& agent, const std::vector<kernel::Message>& target);

// The first live agent without a parent (id order); none without a harness.
std::shared_ptr<harness::Agent> main_agent(const RuntimeState& state);

// The binding the state's parts give; the parts must be present.
MutationBinding mutation_binding(RuntimeState& state);

}  // namespace quorvel::coding::runtime
