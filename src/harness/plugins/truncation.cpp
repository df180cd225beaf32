// The `truncation-recovery` row: continue after an output-limit cut, and never run a call whose
// arguments were cut.
#include "harness/plugins/truncation.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/agent_state.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/tool_batch.hpp"
#include "harness/plugins/recovery.hpp"
#include "harness/session.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_exec.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/row_records.hpp"
#include "plexus/scope.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::truncation {

namespace {

namespace tev = kernel::session::ev;
using TruncNotice = kernel::session::NoticeKind;

// Deals with replies cut at the output limit, through two chain handlers that mount_truncation
// installs. CutReplies lets the request run, and for a cut reply compares and counts under the
// shared state's mutex, then either asks the model to go on or gives up, possibly after asking
// through the driver. CutCalls guards tool batches: calls with unbalanced arguments get an error
// result while the others run. Both judge arguments with json_balanced, so the prompt chosen after
// a cut agrees with the refusal. The mutex is never held across a co_await.
std::string_view without_leading_blank(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

// The first `n` characters (UTF-8 code points) of `s`, and how many it has up to that.
std::pair<std::string_view, std::size_t> char_prefix(std::string_view s, std::size_t n) {
    std::size_t chars = 0, i = 0;
    for (; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the first byte of each
        // character is counted.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        // Stops at the first byte of the next character, so a character is never split. For "éa"
        // and n = 1, the two bytes of "é" count as one, the loop breaks at i = 2, and the result
        // is "é" with 1.
        if (chars == n) break;
        ++chars;
    }
    return {s.substr(0, i), chars};
}

// Tells the user that the output was cut and the model is being asked to continue; count 1 of 3
// reads "第 1/3 次".
std::string continuation_notice(std::uint32_t count, std::uint32_t max) {
    return "输出被截断，正在请模型接着写（第 " + std::to_string(count) + "/" + std::to_string(max) + " 次）";
}

// Continuations of one agent's current turn: one agent's turn start never resets another's count.
struct AgentCuts {
    // Empty until the first cut, which therefore can never be taken for a repeat.
    std::optional<std::string> last_text;
    // Counts cuts with new text only. It keeps rising beyond the limit, so it has to be capped
    // before it is shown.
    std::uint32_t count = 0;
};

// Shared by the request handler and the turn-start callback, which keep it alive between them. The
// limits are fixed at mount; `mutex` covers the map and the sweeper.
struct TruncationState {
    TruncationState(plexus::Context ctx, const plexus::TruncationRow& row)
        : context(std::move(ctx)), max_continuations(row.max_continuations), checkpoint(row.checkpoint) {}
    plexus::Context context;
    std::uint32_t max_continuations;
    bool checkpoint;
    std::mutex mutex;
    std::map<std::string, AgentCuts, std::less<>> agents;
    agent_state::Sweeper sweeper;
};

// The context current at the time of the event wins; the one saved at mount only stands in when
// there is none.
plexus::Context running_context(const plexus::Context& fallback) {
    std::optional<plexus::Context> now = plexus::context::current();
    return now ? *now : fallback;
}

kernel::session::InjectionOrigin continuation_origin() {
    return kernel::session::InjectionOrigin::simple(kernel::session::InjectionOrigin::Kind::Continuation);
}

// The prompt goes into the agent's next step, so the history it sends has the cut reply (and its
// tool results) first and the prompt after them, not the prompt ahead of the reply it is about.
void ask_to_go_on(const plexus::Context& ctx, Session& log, std::string prompt) {
    if (AgentRef owner = agent::realm_owner(ctx.core(), ctx.realm())) {
        agent::queue_delivery(*owner, std::move(prompt), continuation_origin());
        return;
    }
    // A realm without an owning agent has no delivery queue to use, so the prompt is committed
    // straight to the session log.
    session::commit(ctx.core(), ctx.realm(), log, tev::Injected{log.turn(), std::move(prompt), continuation_origin()});
}

// Splits a batch by whether each call's arguments balance. For calls A, B and C with B cut,
// `runnable` holds A and C, and `refused` holds index 1 with an error result, so B's place in the
// original order is kept.
class CutCalls final : public plexus::ChainHandler<ToolBatchChain> {
public:
    plexus::Async<std::vector<kernel::ToolResult>> call(ToolBatch batch, plexus::Next<ToolBatchChain> next) override {
        std::vector<std::pair<std::size_t, kernel::ToolResult>> refused;
        std::vector<kernel::ToolCall> runnable;
        for (std::size_t i = 0; i < batch.calls.size(); ++i) {
            // A runnable call is moved out of the batch, leaving its entry there hollow; from then
            // on `split` holds the real calls. Refused calls are not moved, so their ids can still
            // be read.
            if (json_balanced(batch.calls[i].arguments)) runnable.push_back(std::move(batch.calls[i]));
            else refused.emplace_back(i, exec::error_result(batch.calls[i].id, std::string(kCutCallText)));
        }
        exec::RefusedCalls split{std::move(runnable), std::move(refused)};
        co_return co_await exec::run_with_refusals(std::move(batch), std::move(split), std::move(next));
    }
};

class CutReplies final : public plexus::ChainHandler<LlmRequestChain> {
public:
    explicit CutReplies(std::shared_ptr<TruncationState> state) : state_(std::move(state)) {}

    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        // The context and the session are taken from the request now, because the request is moved
        // into the next handler below.
        const plexus::Context ctx = recovery::request_context(request, state_->context);
        std::shared_ptr<Session> log = request.session;
        LlmResult result = co_await plexus::event::run_next(std::move(next), std::move(request));
        auto* reply = std::get_if<LlmReply>(&result);
        if (!reply || !reply->truncated) co_return result;
        // Requests without a session all share the entry under the empty key.
        const std::string key = log ? log->id() : std::string();
        // Doubles as the decision and the number of attempts reported when the user is asked.
        std::optional<std::uint32_t> give_up;
        std::uint32_t count = 0;
        {
            std::lock_guard lock(state_->mutex);
            AgentCuts& cuts = state_->agents[key];
            // Compared before the next line overwrites the previous text.
            const bool redump = cuts.last_text && is_redump(*cuts.last_text, reply->text);
            cuts.last_text = reply->text;
            if (redump) {
                // A repeat gives up at once and is not counted. With a limit of 3, new text at
                // cuts 1 to 3 continues and cut 4 gives up showing 3; a repeat after cut 2 shows
                // 2. The cap matters for a repeat after cut 4, where the count is already 4.
                give_up = std::min(cuts.count, state_->max_continuations);
            } else if (++cuts.count > state_->max_continuations) {
                give_up = state_->max_continuations;
            }
            // Copied out while the lock is held, and before the sweeper is handed the map that
            // `cuts` points into.
            count = cuts.count;
            state_->sweeper.after_insert(state_->agents, state_->context);
        }
        if (give_up) {
            // The flag carries the verdict to the caller: it stays true only if the turn is to go
            // on, and false makes the cut reply count as final.
            reply->truncated = co_await decide_after_giving_up(ctx, *give_up);
            co_return result;
        }
        // Without a session there is nowhere to put a notice or a prompt, so the reply goes back
        // still marked as truncated.
        if (log) {
            session::commit(ctx.core(), ctx.realm(), *log,
                            tev::Notice{log->turn(), TruncNotice::OutputTruncated,
                                        continuation_notice(count, state_->max_continuations), std::nullopt});
            // An output limit cuts the end of a reply, so only the last call is looked at. If it
            // is incomplete the model is told that the call was cut; otherwise it gets the plain
            // prompt to continue.
            const bool last_cut = !reply->tool_calls.empty() && !json_balanced(reply->tool_calls.back().arguments);
            ask_to_go_on(ctx, *log, std::string(last_cut ? kCutCallText : kContinuationPrompt));
        }
        co_return result;
    }

private:
    // Whether the turn goes on after all: only when the person behind the driver says so.
    plexus::Async<bool> decide_after_giving_up(const plexus::Context& ctx, std::uint32_t shown) {
        AgentRef owner = agent::realm_owner(ctx.core(), ctx.realm());
        if (!owner) co_return false;
        Session& log = *owner->session();
        // With the checkpoint off nobody is asked: the notice records that the output was left
        // cut, and the turn does not go on.
        if (!state_->checkpoint) {
            session::commit(ctx.core(), ctx.realm(), log,
                            tev::Notice{log.turn(), TruncNotice::OutputLeftCutOff, std::string(kGiveUpNotice), std::nullopt});
            co_return false;
        }
        auto driver = service::lookup_tool_driver(ctx.core(), ctx.realm());
        std::shared_ptr<DriverAsker> asker = driver ? driver->asker(owner->name()) : nullptr;
        // With nobody to ask, the answer is no.
        if (!asker) co_return false;
        nlohmann::ordered_json payload = {{"attempts", shown}, {"max_attempts", state_->max_continuations}};
        auto asking = asker->ask("output_truncation_checkpoint", std::move(payload));
        nlohmann::json answer = co_await std::move(asking);
        // Only a boolean true under "continue" is a yes; a missing key, "true" as a string, 1 or a
        // non-object is a no. The shape is tested first because indexing a non-object by key
        // throws.
        if (!answer.is_object() || !answer.contains("continue") || answer["continue"] != true) co_return false;
        // A yes does not reset the count, so once the limit is passed each later cut counted in
        // the same entry asks again.
        ask_to_go_on(ctx, log, std::string(kContinuationPrompt));
        co_return true;
    }

    std::shared_ptr<TruncationState> state_;
};

plexus::Async<Result<void>> mount_truncation(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::TruncationRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto state = std::make_shared<TruncationState>(ctx, *row);
    auto on_start = [state](const TurnStarting&) {
        const plexus::Context c = running_context(state->context);
        AgentRef owner = agent::realm_owner(c.core(), c.realm());
        std::lock_guard lock(state->mutex);
        state->agents.erase(owner ? owner->name() : std::string());
    };
    plexus::event::on<TurnStarting>(ctx, std::move(on_start));
    event::on_request_pipeline(ctx, std::make_shared<CutReplies>(state));
    event::subscribe_tool_batch(ctx, std::make_shared<CutCalls>(), plexus::Priority::high);
    co_return ok();
}

}  // namespace

// A cheap test for cut text, not a JSON parser: it tracks strings and nesting depth and does not
// match bracket kinds. `{"a": [1` ends at depth 2 and fails; `{"a": "x` ends inside a string and
// fails; `{"a": "}"}` passes because brackets in strings are skipped.
bool json_balanced(std::string_view text) {
    // Blank arguments count as complete, so a call that takes none is not refused.
    if (without_leading_blank(text).empty()) return true;
    long depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is passed over whatever it is, so `\"` does not end
            // the string and `\\` does not escape the quote after it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') ++depth;
        // A bracket closed before it was opened is never made good by a later one.
        else if ((c == ']' || c == '}') && --depth < 0) return false;
    }
    return depth == 0 && !in_string;
}

// `from` is the number of the first call in the span, not a place to start searching: with from =
// 5 and only the second call cut, the result is 6.
std::optional<std::size_t> first_unbalanced(std::span<const kernel::ToolCall> calls, std::size_t from) {
    for (const kernel::ToolCall& call : calls) {
        if (!json_balanced(call.arguments)) return from;
        ++from;
    }
    return std::nullopt;
}

// Tells whether the model started over instead of continuing. Leading blanks are ignored, and both
// texts need at least 64 characters, so short replies with the same opening never match. Then the
// first 400 characters must be equal: differences after that do not matter, but a 100-character
// text never matches a 500-character one, as their prefixes differ in length.
bool is_redump(std::string_view previous, std::string_view current) {
    const std::string_view a = without_leading_blank(previous), b = without_leading_blank(current);
    if (char_prefix(a, 64).second < 64 || char_prefix(b, 64).second < 64) return false;
    return char_prefix(a, 400).first == char_prefix(b, 400).first;
}

}  // namespace quorvel::harness::truncation

namespace quorvel::harness::policy {

// mount_truncation sits in an unnamed namespace, so this factory has to stay in the same source
// file to reach it.
std::shared_ptr<plexus::Plugin> truncation_recovery_row() {
    return make_row({"truncation-recovery",
                     "resume after an output-limit cut (unless the model just re-dumped the same text), and refuse a "
                     "call whose arguments were cut",
                     {}, {"tool-driver"}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return truncation::mount_truncation(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
