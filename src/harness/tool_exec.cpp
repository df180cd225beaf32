// Running one tool call of an agent through the tool-call chain, with reuse of confirmed results.
#include "harness/tool_exec.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "harness/agent.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness {

// Carries one tool call from request to result. `run_tool_call` first looks for a result confirmed
// earlier in the same turn, then sends the call through the handler chain, which ends in
// `execute_tool_call`. That end finds the tool, tries reuse again with the arguments the handlers
// left, and executes it. A shared `OutcomeSlot` brings the executed call back, and `run_tool_call`
// stores it with the chain's final result for later reuse. Exceptions from tools and handlers
// become error results, but cancellation is rethrown. Separately, `DriverAsker::put` turns a front
// end's answer into a reply.
async::Task<kernel::FrontEndReply> DriverAsker::put(std::string kind, nlohmann::ordered_json payload,
                                                   async::CancelToken) {
    auto asking = ask(std::move(kind), std::move(payload));
    nlohmann::json answer = co_await std::move(asking);
    // JSON null stands for "no answer", so a front end cannot give null as a real answer.
    if (answer.is_null()) co_return kernel::FrontEndReply::unanswered();
    co_return kernel::FrontEndReply::answered_with(std::move(answer));
}

}  // namespace quorvel::harness

namespace quorvel::harness::exec {

namespace ev = kernel::session::ev;

// Handover from the end of the chain to `run_tool_call`. It stays empty when a handler answers
// without running the tool, or when the tool fails or returns images, and then nothing is recorded
// for reuse.
struct OutcomeSlot {
    struct Record {
        kernel::ToolCall call;
        kernel::ToolHandle tool;
        std::filesystem::path working_dir;
    };
    std::mutex mutex;
    std::optional<Record> record;
};

namespace {

// Brings equal JSON to equal text by parsing and dumping it: object keys come out sorted and
// whitespace is dropped, so `{"b":1, "a":2}` becomes `{"a":2,"b":1}`. Text that does not parse is
// returned as it is and can only match itself exactly.
std::string normalized_arguments(const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return text;
    return parsed.dump();
}

// Decodes UTF-8 into code points so that edit distances count characters, not bytes. The loop
// relies on each decode reporting a length above zero.
std::u32string scalars(std::string_view text) {
    std::u32string out;
    while (!text.empty()) {
        utf8::Decoded d = utf8::decode(text);
        out.push_back(d.scalar);
        text.remove_prefix(d.length);
    }
    return out;
}

// Reduces a name to what is compared: the part after the last "__", with ASCII capitals lowered.
// `files__Read_File` gives `read_file`; a name ending in "__" gives an empty key.
std::u32string name_key(std::string_view name) {
    std::size_t cut = name.rfind("__");
    std::string_view tail = cut == std::string_view::npos ? name : name.substr(cut + 2);
    std::u32string key = scalars(tail);
    for (char32_t& c : key)
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    return key;
}

// Distance when it is at most `threshold`; none once a whole row exceeds it.
std::optional<std::size_t> bounded_distance(const std::u32string& a, const std::u32string& b, std::size_t threshold) {
    // Edit distance needs just two rows: `prev` holds the finished row for i-1 characters of `a`,
    // and `row` is being filled for i.
    std::vector<std::size_t> prev(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        std::size_t best = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
            best = std::min(best, row[j]);
        }
        // Later rows cannot fall below the smallest value of this one, so the final distance would
        // exceed the threshold too.
        if (best > threshold) return std::nullopt;
        std::swap(prev, row);
    }
    // After the last swap the finished row is in `prev`. Its last cell can still exceed the
    // threshold although another cell in the row did not.
    if (prev[b.size()] > threshold) return std::nullopt;
    return prev[b.size()];
}

// Adds a successful call to the session's confirmed list, within a limit on count and on bytes. An
// entry that belongs to another turn is left untouched.
void record_confirmed(StreamRecoveryProgress& store, const Session& session, OutcomeSlot::Record record,
                      const kernel::ToolResult& result, std::uint32_t round) {
    std::lock_guard lock(store.mutex);
    RecoveryProgressEntry& entry = store.entries[session.id()];
    if (entry.turn != session.turn()) return;
    // Overflow is sticky: the 129th call sets the flag, and from then on this entry takes no more
    // calls, even small ones. Calls already recorded stay in the list.
    if (entry.overflowed || entry.confirmed.size() >= kMaxConfirmedCalls) {
        entry.overflowed = true;
        return;
    }
    // The size is summed afresh from argument and output bytes, the new call included. A total of
    // exactly 8388608 still fits.
    std::uint64_t total = record.call.arguments.size() + result.output.size();
    for (const ConfirmedCall& c : entry.confirmed) total += c.call.arguments.size() + c.result.output.size();
    if (total > kMaxConfirmedBytes) {
        entry.overflowed = true;
        return;
    }
    entry.confirmed.push_back(ConfirmedCall{std::move(record.call), std::move(record.working_dir), result,
                                            std::move(record.tool), round});
}

// The way from a tool call to the front end that drives the calling agent, if any.
std::shared_ptr<kernel::FrontEndAsker> front_end_asker(const plexus::Context& ctx) {
    auto driver = service::lookup_tool_driver(ctx.core(), ctx.realm());
    // An owner is looked up only when there is a driver, so a non-null owner also proves that
    // `driver` can be used below.
    AgentRef owner = driver ? agent::realm_owner(ctx.core(), ctx.realm()) : nullptr;
    return owner ? driver->asker(owner->name()) : nullptr;
}

}  // namespace

kernel::ToolResult error_result(std::string call_id, std::string text) {
    return kernel::ToolResult{std::move(call_id), std::move(text), {}, true};
}

// Ranks candidates by edit distance to the requested key and returns their full names. Short keys
// allow less difference: `red` has three characters and allows one edit, so `read` qualifies,
// while keys of four or more allow two. Empty keys and keys over 128 characters get no
// suggestions, which bounds the work.
std::vector<std::string> similar_tool_names(std::string_view requested, const std::vector<std::string>& candidates) {
    const std::u32string key = name_key(requested);
    if (key.empty() || key.size() > 128) return {};
    const std::size_t threshold = key.size() < 4 ? 1 : 2;
    std::vector<std::pair<std::size_t, std::string>> kept;
    for (const std::string& name : candidates) {
        std::u32string other = name_key(name);
        if (other.size() > 128) continue;
        // The distance is at least the difference in length, so names that differ too much in
        // length are dropped without computing it.
        std::size_t diff = other.size() > key.size() ? other.size() - key.size() : key.size() - other.size();
        if (diff > threshold) continue;
        if (auto d = bounded_distance(key, other, threshold)) kept.emplace_back(*d, name);
    }
    // Pairs sort by distance and then by name, which fixes the order of ties and puts duplicates
    // side by side, as `std::unique` needs.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    std::vector<std::string> names;
    for (auto& [distance, name] : kept) {
        if (names.size() == 3) break;
        names.push_back(std::move(name));
    }
    return names;
}

// Gives the round of an assistant message or a logged tool result, provided it belongs to `turn`.
// Other events and other turns give none.
std::optional<std::uint32_t> event_round(std::uint64_t turn, const SessionEvent& event) {
    if (const auto* m = std::get_if<ev::AssistantMessage>(&event); m && m->turn == turn) return m->round;
    if (const auto* r = std::get_if<ev::ToolResultLogged>(&event); r && r->turn == turn) return r->round;
    return std::nullopt;
}

// Finds a result that can answer `call` without running the tool again. The recovery entry must be
// for the current turn with `reuse` set, and the confirmed call must have the same tool object,
// working directory and normalized arguments. The session log must also hold that result; a match
// in the store alone is not enough.
std::optional<kernel::ToolResult> reuse_confirmed_result(StreamRecoveryProgress& store, const Session& session,
                                                         const kernel::ToolHandle& tool,
                                                         const kernel::ToolCall& call,
                                                         const std::filesystem::path& working_dir) {
    // Tools that report these arguments as parallel safe are never answered from the store; they
    // simply run again.
    if (!tool || tool->is_parallel_safe(call.arguments)) return std::nullopt;
    std::lock_guard lock(store.mutex);
    auto found = store.entries.find(session.id());
    if (found == store.entries.end()) return std::nullopt;
    const RecoveryProgressEntry& entry = found->second;
    if (entry.turn != session.turn() || !entry.reuse) return std::nullopt;
    const std::string wanted = normalized_arguments(call.arguments);
    const ConfirmedCall* match = nullptr;
    // The search runs backwards so that the latest of several equal calls wins.
    for (auto it = entry.confirmed.rbegin(); it != entry.confirmed.rend(); ++it) {
        if (it->tool != tool || it->working_dir != working_dir) continue;
        if (normalized_arguments(it->call.arguments) != wanted) continue;
        match = &*it;
        break;
    }
    if (!match) return std::nullopt;
    // The log entry must agree on turn, round and call id, and be free of errors and images. Round
    // and id together tie it to the matched call rather than to another one in the same turn.
    const std::vector<LogRecord> log = session::log_events(session);
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        const auto* logged = std::get_if<ev::ToolResultLogged>(&it->event);
        if (!logged || logged->turn != entry.turn || logged->round != match->round ||
            logged->call_id != match->call.id || logged->is_error || !logged->images.empty())
            continue;
        // The output text comes from the log, not from the stored result. The id is replaced by
        // the new call's, so the answer pairs with the request now being served.
        kernel::ToolResult reused = match->result;
        reused.call_id = call.id;
        reused.output = std::string(kReusedPrefix) + logged->content;
        return reused;
    }
    return std::nullopt;
}

kernel::ToolResult failed_result(const kernel::ToolCall& call, std::string_view error) {
    QV_WARN("quorvel_harness::exec", "tool call failed", {"tool", call.name}, {"call_id", call.id}, {"error", error});
    return error_result(call.id, "tool `" + call.name + "` failed: " + std::string(error));
}

// Runs at the end of the chain, on the call as the handlers left it, so name and arguments may
// differ from what the model sent. A missing catalogue, an unknown tool and an already completed
// call each end as an error result before anything is logged or executed.
plexus::Async<kernel::ToolResult> execute_tool_call(ToolCallChain payload, std::filesystem::path working_dir,
                                                    plexus::Context ctx, std::shared_ptr<OutcomeSlot> slot,
                                                    async::CancelToken cancel) {
    plexus::PlexusCore& core = ctx.core();
    const kernel::ToolCall& call = payload.call;
    std::shared_ptr<Toolbox> toolbox = service::lookup_tools(core, ctx.realm());
    if (!toolbox) co_return error_result(call.id, std::string(kNoToolCatalog));
    // A switched-off tool is not found here either, and is answered like an unknown one. The
    // suggestions below are drawn from enabled names only.
    kernel::ToolHandle tool = seams::toolbox_find(*toolbox, call.name);
    if (!tool) {
        std::vector<std::string> similar = similar_tool_names(call.name, seams::enabled_tool_names(*toolbox));
        if (similar.empty())
            co_return error_result(call.id, "unknown tool `" + call.name +
                                                "`. Use a name from the available tool definitions.");
        std::string list;
        for (const std::string& name : similar) list += (list.empty() ? "`" : ", `") + name + "`";
        co_return error_result(call.id, "unknown tool `" + call.name + "`. Related available tools: " + list +
                                            ". Check their definitions before calling again.");
    }
    std::shared_ptr<Session> session = service::lookup_realm_session(core, ctx.realm());
    if (auto store = service::lookup_stream_recovery_progress(core, ctx.realm()); store && session) {
        // The check in `run_tool_call` saw the arguments before the handlers did. If a handler
        // rewrites them into those of a confirmed call, only this second check catches the repeat.
        // It answers with an error result that carries the earlier output, and an error result is
        // not recorded as confirmed again.
        if (auto reused = reuse_confirmed_result(*store, *session, tool, call, working_dir))
            co_return error_result(call.id, "already completed during this turn; do not execute again. " +
                                                reused->output);
    }
    std::shared_ptr<kernel::ToolCallParts> parts;
    if (auto driver = service::lookup_tool_driver(core, ctx.realm()); driver && session)
        parts = driver->call_parts(session->id(), call.id);
    kernel::ToolContext tool_ctx{working_dir, std::move(parts), cancel, call.id, front_end_asker(ctx),
                                 session ? session->id() : std::string()};
    // The start is committed before the tool runs, so the log shows it even if the tool then
    // throws or is cancelled. Without a session the tool still runs, unlogged.
    if (session)
        session::commit(core, ctx.realm(), *session, ev::ToolStarted{session->turn(), payload.round, call});
    std::optional<kernel::ToolResult> executed;
    std::string failure;
    try {
        executed = co_await tool->execute(call.arguments, tool_ctx);
    } catch (const async::Cancelled&) {
        // Cancellation must pass through; the handlers below would otherwise report it as a
        // failure of the tool.
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (!executed) co_return failed_result(call, failure);
    kernel::ToolResult result = std::move(*executed);
    // The tool's own id is overwritten, so the result pairs with this call whatever the tool
    // filled in.
    result.call_id = call.id;
    // Only a successful result without images is offered for reuse. The call stored here has the
    // arguments that were really executed, which later lookups compare against.
    if (!result.is_error && result.images.empty() && slot) {
        std::lock_guard lock(slot->mutex);
        slot->record = OutcomeSlot::Record{call, tool, working_dir};
    }
    co_return result;
}

// Order matters here: cancellation is checked before any reuse or handler, and reuse before the
// chain, so a repeated call is answered without its handlers running again. Without a session or a
// recovery store both reuse and recording are skipped, and the call just runs.
plexus::Async<kernel::ToolResult> run_tool_call(std::filesystem::path working_dir, ToolCallChain payload,
                                                plexus::Context given, async::CancelToken cancel) {
    plexus::Context ctx = plexus::context::current_or(given);
    plexus::PlexusCore& core = ctx.core();
    std::shared_ptr<Session> session = service::lookup_realm_session(core, ctx.realm());
    std::shared_ptr<StreamRecoveryProgress> store = service::lookup_stream_recovery_progress(core, ctx.realm());
    if (cancel.is_cancelled()) co_return error_result(payload.call.id, std::string(kCancelledBeforeStart));

    if (store && session) {
        if (auto toolbox = service::lookup_tools(core, ctx.realm())) {
            if (kernel::ToolHandle tool = seams::toolbox_find(*toolbox, payload.call.name)) {
                if (auto reused = reuse_confirmed_result(*store, *session, tool, payload.call, working_dir))
                    co_return std::move(*reused);
            }
        }
    }

    auto slot = std::make_shared<OutcomeSlot>();
    // Copied now because `payload` is moved into the chain below; `asked` keeps the call for the
    // failure text for the same reason.
    const std::uint32_t round = payload.round;
    // Everything is captured by value and passed on by value, so the coroutine started here owns
    // what it uses and does not depend on this frame.
    plexus::Terminal<ToolCallChain> terminal = [working_dir, ctx, slot, cancel](ToolCallChain p) {
        return execute_tool_call(std::move(p), working_dir, ctx, slot, cancel);
    };
    // A handler that throws fails this call only; the model sees the failure as the call's result.
    const kernel::ToolCall asked = payload.call;
    std::optional<kernel::ToolResult> answered;
    std::string failure;
    try {
        answered = co_await plexus::event::run_chain<ToolCallChain>(ctx, std::move(payload), std::move(terminal));
    } catch (const async::Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (!answered) co_return failed_result(asked, failure);
    kernel::ToolResult result = std::move(*answered);

    // `result` is what the chain returned, which a handler may have changed after the tool ran, so
    // it is tested again here. A handler that turns a success into an error thereby keeps the call
    // out of the confirmed list.
    if (!result.is_error && result.images.empty() && session && store) {
        std::optional<OutcomeSlot::Record> record;
        {
            std::lock_guard lock(slot->mutex);
            record = std::move(slot->record);
            // Moving from an optional leaves it engaged with a moved-from value, so it is reset
            // explicitly.
            slot->record.reset();
        }
        if (record) record_confirmed(*store, *session, std::move(*record), result, round);
    }
    co_return result;
}

}  // namespace quorvel::harness::exec

#pragma GCC diagnostic pop
