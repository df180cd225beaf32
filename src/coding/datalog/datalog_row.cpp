// The `datalog` row: state of the open turn behind one mutex, text built under it and handed to
// the writer thread in order.
#include "coding/datalog/datalog_row.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "coding/datalog/datalog_record.hpp"
#include "coding/datalog/datalog_flush_target.hpp"
#include "coding/datalog/datalog_text.hpp"
#include "coding/datalog/datalog_writer.hpp"
#include "config/home.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "kernel/message_assembly.hpp"
#include "plexus/config_record.hpp"

namespace quorvel::coding::datalog {

namespace datalog_detail {

using SteadyTime = std::chrono::steady_clock::time_point;
// Writes each turn of the agent loop to files by listening to its events. mount builds one
// Recorder and registers its handlers; RequestRecording sits in the request chain, where it opens
// the files, notes the request, lets it run and notes the reply. The handlers share one Turn:
// on_turn_start replaces it, requests, replies and tool results add to it, and on_turn_end writes
// the totals, closes it and asks for a flush. Without files, text is dropped and the turn goes on.
constexpr auto kOpenWait = std::chrono::milliseconds(500);
constexpr auto kCloseWait = std::chrono::seconds(2);

// Counts mounts in this process. The number is passed to file_stem beside the process id, which
// two mounts in one process share.
std::atomic<std::uint64_t> next_instance{0};

std::uint64_t since_ms(SteadyTime from) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count());
}

// The time is when the reply named the call, so a duration counted from it includes any wait
// before the tool started.
struct ListedCall {
    std::string tool;
    SteadyTime listed;
};

// Everything known about the current turn. Its files stay empty until the writer has opened them
// in time, and previous and previous_messages change together, since reference i belongs to
// message i.
struct Turn {
    std::uint64_t generation = 0;  // moves on at every turn start
    bool open = false;
    // Set before the wait for the writer and not cleared on failure, so a second request does not
    // open another set of files and a late opening is not tried again.
    bool files_requested = false;
    std::string user_text;
    SteadyTime started{};
    std::optional<SteadyTime> request_started;
    std::optional<TurnFiles> files;
    std::map<std::string, ListedCall> calls;
    std::uint64_t requests = 0;  // the highest step number seen
    std::uint64_t tool_calls = 0;
    std::uint64_t tokens = 0;
    ContentStore store;
    std::optional<PreviousRequest> previous;
    std::vector<kernel::Message> previous_messages;  // what `previous` refers to
};

// The fields above the mutex are set by mount before the handlers are registered and only read
// afterwards; turn is touched only with the mutex held.
struct Recorder {
    std::string model;
    std::uint64_t context_window = 0;
    std::uint64_t instance = 0;
    std::string working_dir;
    std::filesystem::path folder;  // the per-project folder
    std::shared_ptr<DatalogWriter> writer;
    std::shared_ptr<host_rows::DatalogFlushTarget> flush_target;
    const Clock* clock = &system_clock();

    std::mutex mutex;
    Turn turn;

    // Held under `mutex`: text of a turn whose files exist.
    void write(const std::filesystem::path TurnFiles::*file, std::string text) {
        // With no files the text is dropped here, so callers need not check.
        if (turn.files) writer->append(*turn.files.*file, std::move(text));
    }
    void transcript(std::string text) { write(&TurnFiles::transcript, std::move(text)); }

    void on_turn_start(const harness::TurnStarting& start) {
        std::lock_guard lock(mutex);
        // The count is carried over the reset, so an open_files call still waiting from the turn
        // before can see that its turn has passed.
        const std::uint64_t generation = turn.generation + 1;
        turn = Turn{};
        turn.generation = generation;
        turn.user_text = start.prompt;
        turn.started = std::chrono::steady_clock::now();
        turn.open = true;
    }

    // The mutex is released while the writer works, so other events are not held up for as much as
    // 500 ms. Hence the turn is checked twice: before asking and again before the answer is
    // stored.
    void open_files(const harness::LlmRequest& request) {
        std::optional<std::uint64_t> generation;
        std::string head;
        std::string stem;
        {
            std::lock_guard lock(mutex);
            if (!turn.open || turn.files_requested || turn.files) return;
            turn.files_requested = true;
            generation = turn.generation;
            const TurnTimestamp at = turn_timestamp(std::chrono::system_clock::now());
            const std::string session = request.session ? request.session->id() : std::string();
            stem = file_stem(at.file, session_part(session), request.turn, static_cast<std::int64_t>(::getpid()),
                             instance);
            head = transcript_head(at.display, model, context_window, working_dir, turn.user_text);
        }
        auto answer = writer->open_turn(folder, std::move(stem), std::move(head));
        if (answer.wait_for(kOpenWait) != std::future_status::ready) return;  // this turn goes unrecorded
        std::optional<TurnFiles> files = answer.get();
        std::lock_guard lock(mutex);
        // The turn may have ended, or a new one begun, during the wait; a later turn's text must
        // not land in these files.
        if (files && turn.open && turn.generation == *generation) turn.files = std::move(files);
    }

    void on_request(const harness::LlmRequest& request) {
        std::lock_guard lock(mutex);
        if (!turn.open) return;
        turn.request_started = std::chrono::steady_clock::now();
        turn.requests = std::max<std::uint64_t>(turn.requests, request.step);
        if (!turn.files) return;  // nothing of the turn is kept, so there is nothing to refer to
        const kernel::ModelRequest& model_request = request.request;
        StoredRequest stored = turn.previous
                                   ? store_request(turn.store, model_request, turn.previous_messages,
                                                   turn.previous->message_refs)
                                   : store_request(turn.store, model_request);
        const std::uint64_t tokens = kernel::message::estimate_tokens(model_request.messages);
        RequestIdentity id;
        id.step = request.step;
        id.session_id = request.session ? request.session->id() : std::string();
        id.turn_id = request.turn;
        id.request_id = request.session ? harness::session::next_request_id(*request.session) : 0;
        id.model = model;
        id.context_window = context_window;
        std::string record = request_record(id, model_request, stored, turn.previous, tokens);
        turn.previous = PreviousRequest{stored.message_refs, tokens};
        turn.previous_messages = model_request.messages;
        // Queued before the record, so the texts are handed to the writer ahead of the numbers
        // that refer to them.
        if (!stored.new_lines.empty()) write(&TurnFiles::content, std::move(stored.new_lines));
        write(&TurnFiles::requests, std::move(record));
        transcript("### Turn " + std::to_string(request.step) + "\n" +
                   request_line(model_request.messages.size(), tokens, model_request.tools.size()));
    }

    // Builds the whole entry as one text and hands it over once, in the order reasoning, tool
    // calls, answer, duration. A failed request writes just its error and leaves the counts alone.
    void on_reply(const harness::LlmResult& result) {
        std::lock_guard lock(mutex);
        if (!turn.open) return;
        if (const auto* error = std::get_if<harness::LlmRequestError>(&result)) {
            transcript(error_entry(error->message));
            return;
        }
        const auto& reply = std::get<harness::LlmReply>(result);
        std::string text;
        if (!reply.reasoning.empty()) text += "**Reasoning:**\n" + reply.reasoning + "\n\n";
        const SteadyTime now = std::chrono::steady_clock::now();
        for (const kernel::ToolCall& call : reply.tool_calls) {
            turn.calls.insert_or_assign(call.id, ListedCall{call.name, now});
            text += tool_call_line(call.name, call.arguments);
        }
        if (std::string_view trimmed = trim_blank(reply.text); !trimmed.empty()) {
            // Text beside tool calls is quoted; text alone is labelled as the response.
            if (!reply.tool_calls.empty()) text += quoted_reply(trimmed);
            else text += "**Response:**\n" + std::string(trimmed) + "\n\n";
        }
        turn.tool_calls += reply.tool_calls.size();
        // Usage that was not reported adds nothing, so the turn's total may be below the real use.
        // Widening the first operand makes the sum 64-bit.
        if (reply.usage.reported)
            turn.tokens += std::uint64_t{reply.usage.tokens.prompt} + reply.usage.tokens.completion;
        if (turn.request_started) {
            text += "  _[dur=" + std::to_string(since_ms(*turn.request_started)) + "ms]_\n\n";
            turn.request_started.reset();
        }
        transcript(std::move(text));
    }

    // A result whose call was not listed in this turn is still written, as "unknown" and without a
    // duration. The call is removed once matched, so a second result with that id counts as
    // unlisted.
    void on_tool_finished(const harness::ToolFinished& finished) {
        std::lock_guard lock(mutex);
        if (!turn.open) return;
        const kernel::ToolResult& result = finished.result;
        std::string tool = "unknown";
        std::optional<std::uint64_t> duration;
        if (auto it = turn.calls.find(result.call_id); it != turn.calls.end()) {
            tool = it->second.tool;
            duration = since_ms(it->second.listed);
            turn.calls.erase(it);
        }
        transcript(tool_result_entry(tool, result.call_id, result.is_error, duration, result.output));
    }

    // The error and the totals are written while the turn is still open; closing it makes later
    // events return early. The flush is requested after the mutex is released and after the totals
    // are queued, so that it covers them.
    void on_turn_end(const harness::TurnEnded& ended) {
        {
            std::lock_guard lock(mutex);
            const harness::TurnOutcome& outcome = ended.outcome;
            if (outcome.request_error && turn.open) transcript(error_entry(outcome.request_error->message));
            if (!turn.open) return;
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - turn.started).count();
            transcript(stats_entry(turn.requests, turn.tool_calls, seconds, turn.tokens,
                                   kernel::stop_reason_name(outcome.stop)));
            turn.open = false;
        }
        // The turn never waits on the disk: a detached task waits briefly for the acknowledgement.
        // Off the runtime nothing can wait, and the request alone keeps the writer's order.
        if (async::on_runtime_thread()) host_rows::start_datalog_flush(flush_target, *clock);
        else writer->flush_then({});
    }
};

class RequestRecording final : public plexus::ChainHandler<harness::LlmRequestChain> {
public:
    explicit RequestRecording(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}

    plexus::Async<harness::LlmResult> call(harness::LlmRequest request,
                                           plexus::Next<harness::LlmRequestChain> next) override {
        recorder_->open_files(request);
        // The order is fixed: the files must exist before the request can be noted, and the
        // request is moved away by the next line.
        recorder_->on_request(request);
        harness::LlmResult result = co_await plexus::event::run_next(std::move(next), std::move(request));
        recorder_->on_reply(result);
        co_return result;
    }

private:
    std::shared_ptr<Recorder> recorder_;
};

// Each step that can return an error comes before the first handler is registered, so a mount
// refused there leaves no listener behind.
plexus::Async<Result<void>> mount(const DatalogHost& host, plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<DatalogRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto recorder = std::make_shared<Recorder>();
    auto llm = harness::service::lookup_llm(ctx.core(), ctx.realm());
    const auto* backend = llm ? llm->backend().get() : nullptr;
    recorder->model = row->model ? *row->model : backend ? std::string(backend->model()) : std::string();
    recorder->context_window = backend ? backend->context_window() : 0;
    recorder->instance = next_instance.fetch_add(1);
    auto dirs = harness::service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();

    recorder->working_dir = row->working_dir.value_or(std::string());
    DatalogPlace place;
    place.dir = row->dir;
    place.working_dir = recorder->working_dir;
    // The host's home comes first; otherwise the profile directory is looked up only when the
    // configured folder starts with a tilde once blanks are trimmed: " ~/logs" needs it,
    // "/var/logs" does not.
    if (host.home) place.home = *host.home;
    else if (row->dir && trim_blank(*row->dir).starts_with('~'))
        place.home = config::profile_dir(process_env()).value_or(std::filesystem::path());
    place.user_data_dir = (*dirs)->user_data_dir;
    place.home_dir_name = (*dirs)->home_dir_name;
    recorder->folder = datalog_base(place) / project_folder(recorder->working_dir);
    recorder->writer = std::make_shared<DatalogWriter>(host.writer);
    recorder->flush_target = writer_flush_target(recorder->writer);
    if (host.clock) recorder->clock = host.clock;

    (void)plexus::event::on<harness::TurnStarting>(
        ctx, [recorder](const harness::TurnStarting& e) { recorder->on_turn_start(e); });
    (void)plexus::event::on<harness::ToolFinished>(
        ctx, [recorder](const harness::ToolFinished& e) { recorder->on_tool_finished(e); });
    (void)plexus::event::on<harness::TurnEnded>(ctx,
                                                [recorder](const harness::TurnEnded& e) { recorder->on_turn_end(e); });
    (void)harness::event::on_request_pipeline(ctx, std::make_shared<RequestRecording>(recorder));
    std::weak_ptr<DatalogWriter> writer = recorder->writer;
    (void)plexus::context::defer_to_fiber(ctx.core(), ctx.fiber(), [writer] {
        if (auto held = writer.lock()) (void)held->close_files().wait_for(kCloseWait);
    });
    co_return ok();
}

}  // namespace datalog_detail

// The host is kept in the closure, so each mount builds its own Recorder and writer from the same
// settings.
std::shared_ptr<plexus::Plugin> datalog_row(DatalogHost host) {
    return harness::policy::make_row(
        {"datalog", "write every request, response and tool result to a per-turn transcript", {"product-dirs"}, {}, {}},
        [host = std::move(host)](plexus::Context ctx, const plexus::RowConfig& config) {
            return datalog_detail::mount(host, std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::datalog
