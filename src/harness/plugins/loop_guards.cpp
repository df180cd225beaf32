// The `repeat-fuse` and `tool-loop-guard` rows: stop a model that keeps doing the same thing.
#include "harness/plugins/loop_guards.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "harness/agent.hpp"
#include "harness/events.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/agent_state.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "harness/tool_call_chain.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/row_records.hpp"
#include "plexus/scope.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::loop_guards {

namespace {

namespace sev = kernel::session::ev;

// Ends turns in which the model repeats itself, using two separate mechanisms that each keep a
// mutex-guarded map keyed by agent. The fuse compares whole rounds and ignores results: FuseBatch
// counts a round before its tools run and queues a nudge, fuse_on_commit writes that nudge to the
// session at a step end, and FuseRoundEnd stops the turn at the limit. The guard compares each
// call together with its output: GuardCall first appends a warning, later replaces the result and
// sets a flag, and GuardRoundEnd turns that flag into a stop. A successful poll of a running
// background job resets the count in both.
std::string_view trim_blank(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Returns a view into content, so the caller's text must outlive it. "a\r\nstatus: running\r\n"
// loses its final newline, is cut after the remaining one, then loses the carriage return, giving
// "status: running". Just one trailing newline is dropped, so "x\n\n" yields an empty line.
std::string_view last_line(std::string_view content) {
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    const auto nl = content.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? content : content.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The text must hold at least two "{}" marks: with fewer, find returns npos and replace throws
// out_of_range. b goes in last and is not searched afterwards, so braces inside b stay as they
// are.
std::string fill2(std::string text, const std::string& a, const std::string& b) {
    text.replace(text.find("{}"), 2, a);
    text.replace(text.find("{}"), 2, b);
    return text;
}

// The session id of the agent the running task works for; "" outside any agent.
std::string current_agent_key(const plexus::Context& fallback) {
    // The running task's context comes first because one mounted row can see work from several
    // agents; the row's own context is just the fallback. The optional stays in a named local
    // since c refers into it.
    std::optional<plexus::Context> ctx = plexus::context::current();
    const plexus::Context& c = ctx ? *ctx : fallback;
    if (AgentRef owner = agent::realm_owner(c.core(), c.realm())) return owner->name();
    return "";
}

// Per-agent repeat tracker: one agent's repeats never end another's turn.
struct Tracker {
    std::string last_signature;
    // Set by FuseBatch once the nudge threshold is reached and moved out by fuse_on_commit, so a
    // queued nudge is written at most once.
    std::shared_ptr<Session> pending_nudge;
    // Rounds in a row with last_signature, the current one included; a live poll or a slow round
    // sets it back to 0.
    std::uint32_t repeats = 0;
    // Limits a streak to one nudge; cleared when a round with another signature arrives.
    bool nudged = false;
};

// Shared by the batch handler, the round-end handler and the commit callback of one mount.
struct FuseState {
    explicit FuseState(plexus::Context ctx) : context(std::move(ctx)) {}
    plexus::Context context;
    Clock* clock;
    // Empty when the configured value is 0, which turns the elapsed-time exemption off.
    std::optional<std::chrono::nanoseconds> poll_after;
    std::uint32_t nudge_at = 3;
    std::uint32_t stop_at = 6;
    // Guards trackers. It is released before each co_await in FuseBatch, because a std::mutex must
    // be unlocked by the thread that locked it and a coroutine may resume on another.
    std::mutex mutex;
    std::map<std::string, Tracker, std::less<>> trackers;
    agent_state::Sweeper sweeper;

    // The signature is checked because the agent's tracker may have moved on, or been erased,
    // while the round was running; a stale round must not clear a newer streak. After a reset the
    // next identical round counts as 1.
    void reset_if_same(const std::string& key, const std::string& signature) {
        std::lock_guard lock(mutex);
        if (auto it = trackers.find(key); it != trackers.end() && it->second.last_signature == signature)
            it->second.repeats = 0;
    }
};

// Wraps the execution of one round's tools: it counts before passing the batch on, and decides on
// exemption or nudge once the results are back.
class FuseBatch final : public plexus::ChainHandler<ToolBatchChain> {
public:
    explicit FuseBatch(std::shared_ptr<FuseState> state) : state_(std::move(state)) {}
    plexus::Async<std::vector<kernel::ToolResult>> call(ToolBatch batch, plexus::Next<ToolBatchChain> next) override {
        // A round without calls is passed straight on, so it neither extends nor breaks a streak.
        if (batch.calls.empty()) co_return co_await plexus::event::run_next(std::move(next), std::move(batch));
        const std::string key = current_agent_key(state_->context);
        const std::string signature = round_signature(batch.calls);
        // Counted before the tools run, and kept in a local so that no reference into the map is
        // held across the await.
        std::uint32_t count = 0;
        {
            std::lock_guard lock(state_->mutex);
            Tracker& t = state_->trackers[key];
            if (t.last_signature == signature) {
                ++t.repeats;
            } else {
                t.last_signature = signature;
                t.repeats = 1;
                t.nudged = false;
            }
            count = t.repeats;
            // Runs under the same lock as the insertion. The count has already been copied, so t
            // is not needed after this point.
            state_->sweeper.after_insert(state_->trackers, state_->context);
        }
        // Copied because batch is moved into the chain below, while the calls are still needed to
        // match results by id.
        const std::vector<kernel::ToolCall> calls = batch.calls;
        const auto started = state_->clock->mono_now();
        std::vector<kernel::ToolResult> results = co_await plexus::event::run_next(std::move(next), std::move(batch));
        // A round that took at least poll_after is treated as waiting, not looping: with a limit
        // of 30 s, a 45 s round resets the count and returns with no nudge. The monotonic clock
        // keeps wall-clock changes out of the measurement.
        if (state_->poll_after && state_->clock->mono_now() - started >= *state_->poll_after) {
            state_->reset_if_same(key, signature);
            co_return results;
        }
        // One live poll is enough to exempt the whole round, even when other calls ran beside it.
        // Results are paired by call id, so their order does not matter.
        for (const kernel::ToolCall& c : calls) {
            for (const kernel::ToolResult& r : results) {
                if (r.call_id == c.id && is_live_poll(c, r)) {
                    state_->reset_if_same(key, signature);
                    co_return results;
                }
            }
        }
        // With the default of 3, the third identical round in a row gets here first. The nudge is
        // only queued at this point; it enters the session log later, from fuse_on_commit.
        if (count >= state_->nudge_at) {
            std::optional<plexus::Context> now = plexus::context::current();
            const plexus::Context& c = now ? *now : state_->context;
            std::shared_ptr<Session> session = service::lookup_realm_session(c.core(), c.realm());
            // A realm may have no session registered of its own, in which case the session of the
            // agent that owns the realm is used.
            if (!session)
                if (AgentRef owner = agent::realm_owner(c.core(), c.realm())) session = owner->session();
            std::lock_guard lock(state_->mutex);
            // Looked up again because the lock was released during the await and the entry may
            // have been erased since; operator[] then creates a new one.
            Tracker& t = state_->trackers[key];
            // Rounds 4 and 5 of the same streak also pass the threshold, but find nudged set and
            // queue nothing.
            if (!t.nudged) {
                t.nudged = true;
                t.pending_nudge = std::move(session);
            }
        }
        co_return results;
    }

private:
    std::shared_ptr<FuseState> state_;
};

// Turns the fuse's count into a stop once a round is over. It reads the stored repeats, not the
// count FuseBatch took earlier, so a round exempted as a poll is seen here as 0.
class FuseRoundEnd final : public RoundEndHandler {
public:
    explicit FuseRoundEnd(std::shared_ptr<FuseState> state) : state_(std::move(state)) {}
    plexus::Async<std::optional<kernel::StopReason>> decide(const RoundEnd&) override {
        const std::string key = current_agent_key(state_->context);
        std::lock_guard lock(state_->mutex);
        auto it = state_->trackers.find(key);
        if (it == state_->trackers.end() || it->second.repeats < state_->stop_at) co_return std::nullopt;
        // Erasing the tracker gives the agent a new count after the stop, and drops any nudge
        // still waiting in it.
        state_->trackers.erase(it);
        co_return kernel::StopReason::ToolLoopDetected;
    }

private:
    std::shared_ptr<FuseState> state_;
};

// Delivers a queued nudge at a step end and discards it at a turn end. The key works for both
// sides because trackers are keyed by the agent's name, which is matched here against the
// committed session id.
void fuse_on_commit(const std::shared_ptr<FuseState>& state, const EventCommitted& committed) {
    const bool step_end = std::holds_alternative<sev::StepEnd>(committed.event);
    if (!step_end && !std::holds_alternative<sev::TurnEnd>(committed.event)) return;
    std::shared_ptr<Session> nudge;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->trackers.find(committed.session_id);
        // The session id is compared as well, so a nudge queued for another session stays in place
        // until that session commits.
        if (it == state->trackers.end() || !it->second.pending_nudge ||
            it->second.pending_nudge->id() != committed.session_id)
            return;
        // Taken out under the lock and committed after it is released. Moving leaves the stored
        // pointer null, so a second step end finds nothing to send.
        nudge = std::move(it->second.pending_nudge);
    }
    // At a turn end the pointer has been removed and is simply dropped: advice about this turn's
    // repeats should not appear in the next one.
    if (!step_end) return;
    plexus::Context ctx = state->context;
    // The commit goes to the realm of the agent with this session id; the row's realm is used when
    // no such agent is found.
    AgentRef owner = agent::find_by_name(ctx.core(), ctx.realm(), committed.session_id);
    const plexus::RealmId realm = owner ? owner->context().realm() : ctx.realm();
    session::commit(ctx.core(), realm, *nudge,
                    sev::Injected{nudge->turn(), std::string(kNudgeText),
                                  kernel::session::InjectionOrigin::simple(
                                      kernel::session::InjectionOrigin::Kind::Continuation)});
}

// Per-agent guard state: the latest call-and-result key and its count.
struct GuardEntry {
    // Call signature, "=>" and raw output of the latest call, so a change in either the arguments
    // or the result starts a new count.
    std::string key;
    std::uint32_t count = 0;
    // Set by GuardCall and read by GuardRoundEnd. A different call later in the same round does
    // not clear it, so the stop still takes effect.
    bool stop_requested = false;
};

struct GuardState {
    explicit GuardState(plexus::Context ctx) : context(std::move(ctx)) {}
    plexus::Context context;
    std::uint32_t warn_after = 3;
    std::uint32_t stop_after = 4;
    std::mutex mutex;
    std::map<std::string, GuardEntry, std::less<>> agents;
    agent_state::Sweeper sweeper;
};

// Works per call, unlike the fuse: two identical calls inside one round already count as two.
class GuardCall final : public plexus::ChainHandler<ToolCallChain> {
public:
    explicit GuardCall(std::shared_ptr<GuardState> state) : state_(std::move(state)) {}
    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        // Copied before payload is moved on, since the signature and the messages need the call
        // after the tool has run.
        const kernel::ToolCall call = payload.call;
        const std::string agent_key = current_agent_key(state_->context);
        kernel::ToolResult result = co_await plexus::event::run_next(std::move(next), std::move(payload));
        // Locked only after the tool has returned, so calls of one agent running side by side are
        // counted in the order they finish.
        std::lock_guard lock(state_->mutex);
        GuardEntry& entry = state_->agents[agent_key];
        // Polling a running job may repeat the same output for a long time, so the key and count
        // are cleared and the result is left untouched.
        if (is_live_poll(call, result)) {
            entry.key.clear();
            entry.count = 0;
            co_return result;
        }
        // Built from the output before any guard text is added. The warning contains the count, so
        // a key taken afterwards would differ on each repeat.
        std::string key = call_signature(call) + "=>" + result.output;
        if (entry.key != key) {
            entry.key = std::move(key);
            entry.count = 0;
        }
        const std::uint32_t count = ++entry.count;
        // With the defaults of 3 and 4, the first two identical results pass unchanged, the third
        // gets a warning appended, and the fourth is replaced and requests a stop.
        const bool stop = count >= state_->stop_after;
        if (stop) entry.stop_requested = true;
        // Count and stop are already in locals, so entry is not used after the sweep.
        state_->sweeper.after_insert(state_->agents, state_->context);
        if (stop) {
            result.output = guard_stop_text(call, count);
        } else if (count >= state_->warn_after) {
            result.output += guard_warning(call, count);
        }
        co_return result;
    }

private:
    std::shared_ptr<GuardState> state_;
};

// Ends the turn when GuardCall has asked for it. The stop waits for the end of the round, so the
// remaining calls of that round are not cut off here.
class GuardRoundEnd final : public RoundEndHandler {
public:
    explicit GuardRoundEnd(std::shared_ptr<GuardState> state) : state_(std::move(state)) {}
    plexus::Async<std::optional<kernel::StopReason>> decide(const RoundEnd&) override {
        const std::string key = current_agent_key(state_->context);
        std::lock_guard lock(state_->mutex);
        auto it = state_->agents.find(key);
        if (it == state_->agents.end() || !it->second.stop_requested) co_return std::nullopt;
        // Removing the entry clears both the flag and the count; otherwise the next round would be
        // stopped again at once.
        state_->agents.erase(it);
        co_return kernel::StopReason::ToolLoopDetected;
    }

private:
    std::shared_ptr<GuardState> state_;
};

// Checks the configuration before subscribing anything, so a rejected row leaves no handlers
// behind.
plexus::Async<Result<void>> mount_fuse(plexus::Context ctx, const plexus::RowConfig& config, Clock& clock) {
    auto row = plexus::row_config::read_for_mount<plexus::RepeatFuseRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // Equal values are rejected too: with both at 6, the nudge would come in the same round as the
    // stop and leave the model no round in which to react.
    if (row->nudge_at >= row->stop_at) co_return Error(ErrorKind::invalid_data, "nudge_at must be lower than stop_at");
    auto state = std::make_shared<FuseState>(ctx);
    state->clock = &clock;
    // The cap keeps the conversion to 64-bit nanoseconds in range: 9,000,000,000 s is 9.0e18 ns,
    // just below the maximum of about 9.22e18.
    if (row->poll_after_secs != 0)
        state->poll_after = std::chrono::seconds(std::min<std::uint64_t>(row->poll_after_secs, 9'000'000'000ULL));
    state->nudge_at = row->nudge_at;
    state->stop_at = row->stop_at;
    event::subscribe_tool_batch(ctx, std::make_shared<FuseBatch>(state));
    event::subscribe_round_end(ctx, std::make_shared<FuseRoundEnd>(state));
    std::weak_ptr<FuseState> weak = state;
    // Once the state is gone, lock() returns null and commits are ignored.
    auto on_commit = [weak](const EventCommitted& e) {
        if (auto s = weak.lock()) fuse_on_commit(s, e);
    };
    // The commit handler holds the state only weakly; the batch handler keeps it alive.
    event::defer_unsubscribe_session_commit(ctx, event::on_session_commit(ctx, std::move(on_commit)));
    co_return ok();
}

plexus::Async<Result<void>> mount_guard(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::GuardRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // The warning must come at least one call before the stop, so 3 and 4 is accepted while 4 and
    // 4 is not.
    if (row->warn_after >= row->stop_after)
        co_return Error(ErrorKind::invalid_data, "warn_after must be lower than stop_after");
    auto state = std::make_shared<GuardState>(ctx);
    state->warn_after = row->warn_after;
    state->stop_after = row->stop_after;
    event::subscribe_tool_call(ctx, std::make_shared<GuardCall>(state));
    event::subscribe_round_end(ctx, std::make_shared<GuardRoundEnd>(state));
    co_return ok();
}

}  // namespace

std::string round_signature(const std::vector<kernel::ToolCall>& calls) {
    // Sorted by (name, arguments), which orders the "name\0arguments" texts the same way since
    // NUL sorts first; nothing is copied until the result is built.
    std::vector<const kernel::ToolCall*> order;
    // Holds pointers into calls, which stay valid because calls is neither changed nor released
    // before the return.
    order.reserve(calls.size());
    std::size_t size = 0;
    for (const kernel::ToolCall& c : calls) {
        order.push_back(&c);
        // The two extra bytes are the NUL after the name and the separator between calls. The last
        // call needs no separator, so the reservation is one byte larger than the text.
        size += c.name.size() + 1 + c.arguments.size() + 1;
    }
    std::sort(order.begin(), order.end(), [](const kernel::ToolCall* a, const kernel::ToolCall* b) {
        std::string_view an(a->name), bn(b->name);
        // A name that is a prefix of the other compares its NUL against a real character.
        if (an != bn) {
            const std::size_t common = std::min(an.size(), bn.size());
            // For "ls" and "lsx" the first two characters are equal, so the length decides and
            // "ls" sorts first.
            const int c = an.substr(0, common).compare(bn.substr(0, common));
            if (c != 0) return c < 0;
            return an.size() < bn.size();
        }
        return a->arguments < b->arguments;
    });
    std::string out;
    out.reserve(size);
    // Calls b and a, both with arguments {}, become "a\0{}\x01b\0{}" in whichever order they were
    // issued. Duplicates are kept, so making a call twice in a round differs from making it once.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i) out += '\x01';
        out += order[i]->name;
        out += '\0';
        out += order[i]->arguments;
    }
    return out;
}

// Arguments are compared as raw text: different spacing or key order in equivalent JSON gives a
// different signature.
std::string call_signature(const kernel::ToolCall& call) { return call.name + "::" + call.arguments; }

bool is_live_poll(const kernel::ToolCall& call, const kernel::ToolResult& result) {
    if (call.name != "bash_poll" || result.is_error) return false;
    // Exceptions are turned off, so malformed arguments come back as a discarded value and the
    // call counts as an ordinary one.
    nlohmann::json args = nlohmann::json::parse(call.arguments, nullptr, false);
    if (args.is_discarded()) return false;
    if (args.is_object()) {
        auto wait = args.find("wait_ms");
        if (wait != args.end() && !wait->is_null()) {
            // 1000 qualifies and 999 does not; negative, fractional and non-numeric values are
            // refused as well. A short wait gets no exemption, so rapid polling can still trip the
            // limits.
            if (!wait->is_number_unsigned() || wait->get<std::uint64_t>() < 1000) return false;
        }
    }
    // Only the final line is examined, so job output that happens to contain "status: running"
    // further up does not count.
    const std::string_view line = last_line(result.output);
    if (line == "status: running") return true;
    // The command itself may have exited while processes it started are still writing; that also
    // counts as running, provided the line carries this exact notice.
    return line.starts_with("status: exited (code ") &&
           line.find("; what it started is still running and writing here — keep polling, or stop it with bash_kill") !=
               std::string_view::npos;
}

std::optional<std::string> todowrite_reason(std::string_view arguments) {
    nlohmann::json args = nlohmann::json::parse(arguments, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return std::nullopt;
    auto action = args.find("action");
    if (action != args.end() && action->is_string()) {
        // Other actions yield no reason, and the caller falls back to its general warning.
        if (action->get<std::string>() != "update") return std::nullopt;
        auto id = args.find("id");
        auto status = args.find("status");
        if (id == args.end() || !id->is_number_unsigned() || status == args.end() || !status->is_string())
            return std::nullopt;
        // trim_blank returns a view into the temporary string, which lives only to the end of this
        // statement, so the result is copied here. " done " becomes "done", and a blank status
        // gives no reason.
        const std::string trimmed(trim_blank(status->get<std::string>()));
        if (trimmed.empty()) return std::nullopt;
        return fill2("The unchanged result above has already reported Todo #{} as `{}`. Because this update only sets "
                     "that status, this repeat made no logical state change.",
                     std::to_string(id->get<std::uint64_t>()), trimmed);
    }
    // Reached when action is absent or not a string.
    if (args.contains("todos"))
        return std::string("The unchanged result above has already reported this full todo list. Replacing it with the "
                           "identical list again made no logical state change.");
    return std::nullopt;
}

std::string guard_warning(const kernel::ToolCall& call, std::uint32_t count) {
    if (call.name == "todowrite") {
        if (auto reason = todowrite_reason(call.arguments))
            return fill2("\n\n[tool-loop guard] This is identical successful `todowrite` call {}. {} Do NOT call "
                         "`todowrite` with these arguments again this turn. Continue with the next action, or finish "
                         "without another tool call.",
                         std::to_string(count), *reason);
    }
    return fill2("\n\n[tool-loop guard] This is call {} with the same arguments and the same result. The result above "
                 "is unchanged, so another identical call will not make progress. Do NOT call `{}` with these "
                 "arguments again this turn. Change approach, use different arguments, or finish without another "
                 "tool call.",
                 std::to_string(count), call.name);
}

// Takes the place of the output, so it has no leading blank lines and the repeated result is not
// shown again.
std::string guard_stop_text(const kernel::ToolCall& call, std::uint32_t count) {
    return fill2("[tool-loop guard] `{}` returned the same result {} times. Stopping: repeating it will not make "
                 "progress.",
                 call.name, std::to_string(count));
}

}  // namespace quorvel::harness::loop_guards

namespace quorvel::harness::policy {

// The clock is captured by reference and its address is kept in the mounted state, so it must
// outlive the plugin and its mounts.
std::shared_ptr<plexus::Plugin> repeat_fuse_row(Clock& clock) {
    return make_row({"repeat-fuse", "nudge, then stop, when the same calls repeat regardless of what they return",
                     {"tools"}, {}, {}},
                    [&clock](plexus::Context ctx, const plexus::RowConfig& config) {
                        return loop_guards::mount_fuse(std::move(ctx), config, clock);
                    });
}

// Each mount builds its own GuardState from its configuration, so counts are not shared between
// mounts.
std::shared_ptr<plexus::Plugin> tool_loop_guard_row() {
    return make_row({"tool-loop-guard", "warn, then stop, when the same call keeps returning the same result",
                     {"tools"}, {}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return loop_guards::mount_guard(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
