// `bash_poll`: waits a bounded time on one of the session's jobs, then returns what it wrote since
// the last poll and its status, collecting the job once it is complete.
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/async/clock_sleep.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "capabilities/shell/job_registry.hpp"
#include "capabilities/shell/output_helpers.hpp"
#include "capabilities/shell/output_sanitizer.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/background_job_tools.hpp"
#include "capabilities/tools/output_artifact.hpp"
#include "capabilities/tools/tail_lines_schema.hpp"
#include "capabilities/tools/tool_output.hpp"

namespace quorvel::capabilities::tools {

namespace bash_poll_detail {

namespace background = shell::background;
using background::JobStatus;
using background::JobStatusKind;

// Runs a poll in three steps: a lookup under the registry lock, a wait without it, and a second
// lookup that takes the output. The wait looks only at the shared job state and moves nothing, so
// a cancelled poll loses no output. The second step reads from the record's own cursor, moves it
// to the end and erases the job once it has ended and drained. Polls may run in parallel on one
// job, so the second lookup can find that another poll has already collected it.
constexpr std::string_view kDroppedNotice = "[earlier output dropped — buffer is capped]\n";

std::string unknown_job_text(std::string_view job_id) {
    return "bash_poll: no background job '" + std::string(job_id) +
           "' (already finished-and-collected, or never started)";
}

// Logs how the wait ended, also when the call is dropped while waiting ("abandoned").
struct WaitRecord {
    // `started` comes from the caller, so the logged time and the deadline count from the same
    // moment, before the job lookup.
    WaitRecord(std::string_view job_id, std::uint64_t requested_ms, std::uint64_t effective_ms, Clock& clock,
               Clock::MonoTime started)
        : job_id(job_id), requested_ms(requested_ms), effective_ms(effective_ms), clock(&clock), started(started) {}

    // A view, so the string it was made from must outlive this record.
    std::string_view job_id;
    std::uint64_t requested_ms;
    std::uint64_t effective_ms;
    Clock* clock;
    Clock::MonoTime started;
    // Assigned from string literals, so the view stays valid after the record is gone. It keeps
    // this first value when the wait ends by an exception or the coroutine is destroyed while
    // suspended.
    std::string_view outcome = "abandoned";

    // A copy would log the same wait a second time from its own destructor.
    WaitRecord(const WaitRecord&) = delete;
    WaitRecord& operator=(const WaitRecord&) = delete;
    ~WaitRecord() {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock->mono_now() - started);
        QV_DEBUG(background::kJobLogTarget, "background_poll_wait_finished",
                 {"pid", static_cast<std::int64_t>(::getpid())}, {"job_id", job_id},
                 {"requested_wait_ms", static_cast<std::int64_t>(requested_ms)},
                 {"effective_wait_ms", static_cast<std::int64_t>(effective_ms)},
                 {"waited_ms", static_cast<std::int64_t>(waited.count())}, {"outcome", outcome});
    }
};

// Waits until new output (when asked for), a status change, the deadline or the cancellation;
// answers the outcome. Registers for `changed` before each look, so nothing between the look and
// the wait is missed.
async::Task<std::string_view> wait_on_job(std::shared_ptr<background::JobState> state, std::uint64_t cursor,
                                          background_jobs::WaitUntil until, WaitRecord& record,
                                          async::CancelToken cancel) {
    Clock& clock = *record.clock;
    // The baseline that later looks are compared with. A job that has already ended and drained
    // needs no change: the `complete` test ends its wait on the first pass.
    const JobStatus initial = state->read_status();
    const bool initial_draining = state->draining.load();
    const Clock::MonoTime deadline = record.started + std::chrono::milliseconds(record.effective_ms);
    for (;;) {
        const std::uint64_t seen = state->changed.epoch();
        if (cancel.is_cancelled()) co_return record.outcome = "cancelled";
        const std::uint64_t total = state->output.lock()->total();
        const JobStatus status = state->read_status();
        const bool draining = state->draining.load();
        // Compared with the cursor copied at the lookup: with a cursor of 100, a total of 100
        // keeps waiting and 130 returns. This test comes before the status tests, so an ended job
        // with unread output is logged as "output".
        if (until == background_jobs::WaitUntil::Output && total > cursor) co_return record.outcome = "output";
        // An exit alone is not the end while `draining` is set. A job going from running to exited
        // but still draining gives "status_changed" and stays registered; the next poll takes that
        // as its baseline and waits for draining to stop, which gives "finished".
        const bool complete = status.kind != JobStatusKind::Running && !draining;
        // The exit code is compared only for an exited job.
        const bool changed = status.kind != initial.kind ||
                             (status.kind == JobStatusKind::Exited && status.code != initial.code) ||
                             draining != initial_draining;
        if (complete || changed)
            co_return record.outcome = (status.kind == JobStatusKind::Running || draining) ? "status_changed" : "finished";
        const auto left = deadline - clock.mono_now();
        // With `wait_ms` 0 the deadline is the start itself, so the first look that finds nothing
        // to report returns here without suspending.
        if (left <= Clock::MonoTime::duration::zero()) co_return record.outcome = "deadline";

        // `left` is worked out anew on each pass, so wake-ups that change nothing of interest do
        // not lengthen the whole wait.
        auto ringing = async::with_cancel(cancel, async::with_timeout_on(clock, left, state->changed.wait(seen)));
        Result<void> woke = co_await std::move(ringing);
        // Asked before the deadline, so a cancellation that arrives together with the timeout is
        // still reported as one and the output is left uncollected.
        if (cancel.is_cancelled()) co_return record.outcome = "cancelled";
        if (clock.mono_now() >= deadline || (!woke && woke.error().kind() == ErrorKind::timed_out))
            co_return record.outcome = "deadline";
        // An error that is neither a timeout nor a visible cancellation ends the call as
        // cancelled, and the record logs "abandoned".
        if (!woke) throw async::Cancelled();
    }
}

// What the collecting look found, taken under the registry lock.
struct Collected {
    std::string text;  // decoded and cleaned, with the credential hint
    bool dropped = false;
    JobStatus status;
    bool draining = false;
    bool wrapped = false;
};

// The new bytes from the cursor on; when the ring has dropped some of them, every kept byte,
// without the tail of a character whose start was dropped.
std::string new_bytes(const background::OutputBuffer& output, std::uint64_t cursor, bool& dropped) {
    // Offsets count all bytes ever written. With a cursor of 300 and a first kept offset of 500,
    // 200 bytes are gone: `dropped` is set and everything from 500 on is returned.
    if (cursor >= output.first_offset()) return output.bytes_from(cursor);
    dropped = true;
    std::string bytes = output.bytes();
    // UTF-8 continuation bytes have the form 10xxxxxx, and a character has at most three of them.
    // Kept bytes 82 AC 6F 6B, the end of a euro sign and "ok", lose two bytes and leave "ok". The
    // limit of three keeps output in another encoding from losing more than that.
    std::size_t skip = 0;
    while (skip < 3 && skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
    bytes.erase(0, skip);
    return bytes;
}

// Takes the output for good: what it returns is not offered to a later poll. An empty answer means
// that the session has no such job at this moment.
std::optional<Collected> collect(std::string_view job_id, std::string_view session) {
    shell::bash_jobs::ensure_registry();
    auto registry = shell::bash_jobs::lock_registry();
    shell::bash_jobs::JobRecord* record = shell::bash_jobs::find_job(*registry, job_id, session);
    if (!record) return std::nullopt;
    Collected got;
    std::string bytes;
    {
        auto output = record->state->output.lock();
        // When the cursor is already at the total, `bytes` stays empty and the answer carries just
        // the status.
        if (record->cursor < output->total()) {
            bytes = new_bytes(*output, record->cursor, got.dropped);
            // Read under the same output lock as the bytes, so nothing written in between can be
            // skipped.
            record->cursor = output->total();
        }
    }
    // These copies keep the state and the backend alive past the erase below, after which `record`
    // must not be used.
    const std::shared_ptr<background::JobState> state = record->state;
    const std::shared_ptr<const shell::ShellBackend> backend = record->backend;
    got.status = state->read_status();
    got.draining = state->draining.load();
    // Read and cleared in one step, so at most one poll of a job can carry the note about wrapped
    // commands, even if the job was still running then.
    got.wrapped = std::exchange(record->wrapped, false);
    // A draining job stays, since more output may follow. After the erase its id is unknown to
    // later polls and kills.
    if (got.status.kind != JobStatusKind::Running && !got.draining) registry->erase(std::string(job_id));

    got.text = background::sanitize_output(backend ? backend->decode_output(bytes) : bytes);
    // The exit code counts for the hint only once the job has drained; a running or draining job
    // passes false.
    const bool final_nonzero =
        got.status.kind == JobStatusKind::Exited && !got.draining && state->nonzero_exit.load();
    background::append_git_credential_hint(got.text, final_nonzero, got.status.code, state->credential_failure.load());
    return got;
}

}  // namespace bash_poll_detail

// The clock is kept as a pointer, so it must outlive the tool.
BashPollTool::BashPollTool(std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts, Clock& clock)
    : artifacts_(std::move(artifacts)), clock_(&clock) {}

// Asks the provider on each call, so the description and the schema follow the store that is
// current when they are built.
bool BashPollTool::has_store() const { return artifacts_ && artifacts_->current_store().has_value(); }

std::string BashPollTool::description() const { return background_jobs::poll_description(has_store()); }

nlohmann::ordered_json BashPollTool::input_schema() const {
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    schema["properties"]["job_id"] = {{"type", "string"}, {"description", "The job id returned by bash_start"}};
    schema["properties"]["wait_until"] = {
        {"type", "string"},
        {"enum", {"exit", "output"}},
        {"default", "exit"},
        {"description",
         "Default exit accumulates output during the bounded wait; output returns early on new output. Both return on "
         "status changes."}};
    schema["properties"]["wait_ms"] = {
        {"type", "integer"},
        {"minimum", 0},
        {"default", background_jobs::kDefaultWaitMs},
        {"description",
         "Maximum wait in milliseconds, clamped to 60000; collects output until exit, status change or timeout. Use 0 "
         "for an immediate check."}};
    schema["required"] = nlohmann::ordered_json::array({"job_id"});
    if (has_store()) output_artifact::add_tail_lines_property(schema);
    return schema;
}

boost::asio::awaitable<kernel::ToolResult> BashPollTool::execute(std::string arguments,
                                                                 const kernel::ToolContext& context) {
    namespace d = bash_poll_detail;
    // Fetched once per call, so the check of `output_tail_lines`, the preview and the closing note
    // all go by the same store.
    std::optional<artifacts::SessionArtifactStore> store;
    if (artifacts_) store = artifacts_->current_store();
    auto parsed = background_jobs::parse_poll_args(arguments);
    if (!parsed)
        co_return tool_output("bash_poll: invalid arguments: " + parsed.error().to_string() +
                                  ". Expected {\"job_id\":\"<id>\"}.",
                              /*is_error=*/true);
    const background_jobs::PollArgs args = std::move(parsed).value();
    auto tail_lines = shell::background::check_tail_lines(args.output_tail_lines, store.has_value());
    if (!tail_lines) co_return tool_output("bash_poll: " + tail_lines.error().message(), /*is_error=*/true);

    const std::uint64_t requested = args.wait_ms.value_or(background_jobs::kDefaultWaitMs);
    // A longer wait is cut without telling the caller: 90000 becomes 60000, and the log line shows
    // both values.
    const std::uint64_t effective = std::min(requested, background_jobs::kLongestWaitMs);
    const Clock::MonoTime started = clock_->mono_now();

    std::shared_ptr<shell::background::JobState> state;
    std::uint64_t cursor = 0;
    {
        shell::bash_jobs::ensure_registry();
        // Released at the end of this block, before the wait. Holding it across the `co_await`
        // would block other users of the registry for up to a minute.
        auto registry = shell::bash_jobs::lock_registry();
        const auto* record = shell::bash_jobs::find_job(*registry, args.job_id, context.session);
        if (!record) co_return tool_output(d::unknown_job_text(args.job_id), /*is_error=*/true);
        // Shared ownership, so the state survives if another poll erases the record during the
        // wait.
        state = record->state;
        cursor = record->cursor;
    }

    std::string_view outcome;
    {
        // Its block ends before the collecting look, so the logged time covers the wait and not
        // the decoding.
        d::WaitRecord record(args.job_id, requested, effective, *clock_, started);
        auto waiting = d::wait_on_job(state, cursor, args.wait_until, record, context.cancel);
        outcome = co_await std::move(waiting);
    }
    // Returns before `collect`, so the cursor has not moved and the next poll gets the same
    // output.
    if (outcome == "cancelled")
        co_return tool_output("bash_poll: wait cancelled; the job was not stopped and its output remains available.",
                              /*is_error=*/true);

    std::optional<d::Collected> got = d::collect(args.job_id, context.session);
    // Another poll may have collected the job while this one waited.
    if (!got) co_return tool_output(d::unknown_job_text(args.job_id), /*is_error=*/true);

    const std::string status_line = shell::background::status_line(got->status, got->draining);
    std::string content = got->dropped ? std::string(d::kDroppedNotice) : std::string();
    content += got->text;
    // The status goes on a line of its own: "done" becomes "done", a line feed and the status
    // line. Without output the status line is the whole answer.
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += status_line;
    kernel::ToolResult result = tool_output(std::move(content), /*is_error=*/false);
    if (store && *tail_lines)
        output_artifact::apply_tail_preview(*store, result, static_cast<std::size_t>(**tail_lines), status_line,
                                            /*failed=*/true, got->dropped ? d::kDroppedNotice : std::string_view());
    using shell::background::JobStatusKind;
    // The note about wrapped commands goes with a running job or exit code 0; another ending
    // already shows in the status line.
    const bool status_ok = got->status.kind == JobStatusKind::Running ||
                           (got->status.kind == JobStatusKind::Exited && got->status.code == 0);
    if (got->wrapped && status_ok) shell::background::append_wrapped_status_note(result.output, store.has_value());
    co_return result;
}

}  // namespace quorvel::capabilities::tools
