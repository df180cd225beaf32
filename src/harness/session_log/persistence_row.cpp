// Mounting `session-persistence-jsonl`: the store filled, the agent-created and commit handlers,
// and the writer task that does every append.
#include "harness/session_log/persistence_row.hpp"

#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

#include "base/async/runtime.hpp"
#include "config/project_key.hpp"
#include "harness/agent.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/session_log/log_files.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/row_records.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::session_log {

namespace fs = std::filesystem;
namespace ks = kernel::session;

namespace persistence_row_detail {

// Both descriptions this row registers share this order value.
constexpr std::int32_t kDescriptionOrder = 12;
// Upper bound on one round of the writer: with 3000 entries already queued it runs three blocking
// jobs, of 1024, 1024 and 952 entries.
constexpr std::size_t kWriterBatch = 1024;

// The newline joins the text before the write, so a report goes out in one call and not in two
// that other output could come between.
void to_stderr(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// The id is the agent's name, the same key this_session_text uses to find the file and read the
// header back, so the two must change together.
ks::SessionHeader header_of(const Agent& agent) {
    const SessionMetadata& metadata = agent.session()->metadata();
    ks::SessionHeader header;
    header.id = agent.name();
    header.created_at = metadata.created_at;
    header.cwd = metadata.working_dir;
    header.parent = agent.parent_session_id();
    header.inherited = metadata.inherited;
    return header;
}

// The sessions whose log stopped after a failed append; only the writer task touches it.
struct StoppedLogs {
    // Ids are only added, so a stopped log stays stopped for as long as this writer task runs.
    std::set<std::string, std::less<>> sessions;
};

void write_one(const JsonlSessionLog& log, StoppedLogs& stopped, const QueuedEntry& item, const FailureLines& report) {
    // Once an entry is lost, later ones must be skipped too: if seq 7 failed twice, writing seq 8
    // would leave a gap in the file.
    if (stopped.sessions.contains(item.session_id)) return;
    // One record per append ties a failure to exactly one entry, which makes the seq in the report
    // exact.
    const std::vector<LogRecord> one{item.entry};
    if (log.append_now(item.session_id, one)) return;
    // The retry follows at once, without a delay, and only the error of this second attempt is
    // reported.
    auto again = log.append_now(item.session_id, one);
    if (again) return;
    stopped.sessions.insert(item.session_id);
    report("session-persistence: " + again.error().to_string() + "; the log of session " + item.session_id +
           " stops before seq " + std::to_string(item.entry.seq));
}

// A configured project root wins, then the current directory. The error_code overload keeps an
// unreadable current directory from throwing, and "." stands in for it.
fs::path project_root_of(const plexus::PersistenceRow& row) {
    if (row.project_root) return *row.project_root;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    return ec ? fs::path(".") : here;
}

// The arguments are taken by value so that the coroutine frame owns them, even if the body runs
// after the lambda in persistence_row has returned. Every early co_return before the channel is
// made leaves no writer running.
plexus::Async<Result<void>> mount(plexus::Context ctx, plexus::RowConfig config, FailureLines report) {
    auto row = plexus::row_config::read_for_mount<plexus::PersistenceRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    fs::path root;
    if (row->root) {
        root = *row->root;
    } else {
        // The product directories are looked up only when the row names no root, so a missing
        // directory service fails the mount in that case alone.
        auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
        if (!dirs) co_return std::move(dirs).error();
        root = (*dirs)->user_data_dir / "sessions";
    }
    // Tested before anything is registered, because the spawn further down relies on a running
    // runtime.
    if (!async::on_runtime_thread())
        co_return Error(ErrorKind::other, "the session log writer needs a running asynchronous runtime");
    // The project key keeps the logs of different projects apart under one root. The writer, the
    // filled seam and the handlers all work on this one object.
    auto log = std::make_shared<JsonlSessionLog>(LogSettings{root, config::project_key(project_root_of(*row))});

    operations::describe_owned(ctx, "session-event-log", kDescriptionOrder,
                               "SESSION EVENT LOG. Every committed fact of a session is appended to `" +
                                   log_dir(log->settings()).string() +
                                   "/<session-id>.jsonl`, one directory per project — this one is this project's.");
    if (service::lookup_operations(ctx.core(), ctx.realm())) {
        // The description holds the log weakly, so registering it does not extend the log's life;
        // once the log is gone the provider yields no text.
        std::weak_ptr<const JsonlSessionLog> weak = log;
        operations::describe_with(ctx, DescriptionKind::Session, "session-event-log/this-session", kDescriptionOrder,
                                  [weak](const plexus::Context& asking) -> std::optional<std::string> {
                                      auto held = weak.lock();
                                      return held ? this_session_text(asking, *held) : std::nullopt;
                                  });
    }

    // Filled before the handlers and the writer exist, so a refused fill ends the mount with no
    // event subscribed and no task started.
    auto filled = plexus::service::fill<plexus::seams::SessionPersistenceSeam>(ctx, log);
    if (!filled) co_return std::move(filled).error();

    // Weak for the same reason as in the description: a creation event that arrives after the log
    // is gone does nothing.
    std::weak_ptr<const JsonlSessionLog> weak_log = log;
    event::defer_unsubscribe_agent_created(
        ctx, event::subscribe_agent_created(ctx, [weak_log, ctx, report](const AgentCreated& created) {
            if (auto held = weak_log.lock()) on_agent_created(ctx, *held, created.id, report);
        }));

    // Unbounded, so the commit handler never has to wait for the disk; the price is that a slow
    // disk lets the queue grow in memory.
    auto [sender, receiver] = async::make_unbounded_channel<QueuedEntry>();
    // The task owns a strong reference to the log, so it can still write what remains in the queue
    // after other holders have let go.
    async::spawn(writer_task(log, std::move(receiver), report), "session log writer");
    // The subscription holds the only sender: once it is withdrawn, the writer drains and ends.
    auto forward = std::make_shared<ForwardState>(ForwardState{ctx, std::move(sender)});
    event::defer_unsubscribe_session_commit(
        ctx, event::on_session_commit(ctx, [forward](const EventCommitted& e) { forward_committed(*forward, e); }));
    co_return ok();
}

}  // namespace persistence_row_detail

void forward_committed(ForwardState& state, const EventCommitted& committed) {
    // The cheap test on the event comes first, so kinds that are not written cost no agent lookup.
    if (!ks::is_written_to_log(committed.event)) return;
    if (auto agents = service::lookup_agents(state.ctx.core(), state.ctx.realm())) {
        AgentRef agent = agent::find_agent(*agents, committed.session_id);
        if (agent && !agent->persist()) return;
    }
    (void)state.queue.try_send(QueuedEntry{committed.session_id, LogRecord{committed.event, committed.seq, committed.ts}});
}

void on_agent_created(const plexus::Context& ctx, const JsonlSessionLog& log, std::uint64_t agent_id,
                      const FailureLines& report) {
    auto agents = service::lookup_agents(ctx.core(), ctx.realm());
    if (!agents) return;
    // The event carries only an id, so the agent is looked up again and may already be gone; that
    // case ends quietly.
    AgentRef agent = agent::registry_get(*agents, agent_id);
    if (!agent || !agent->persist()) return;
    // The header is written here, not through the writer's queue. A failure is reported but does
    // not mark the log as stopped, so entries of this session still reach the writer.
    auto created = ensure_header(log.settings(), persistence_row_detail::header_of(*agent));
    if (!created) report("session-persistence: " + created.error().to_string());
}

async::Task<void> writer_task(std::shared_ptr<const JsonlSessionLog> log, async::Receiver<QueuedEntry> queue,
                              FailureLines report) {
    persistence_row_detail::StoppedLogs stopped;
    for (;;) {
        // Waits for the first entry of a round; an empty result means the queue is closed and
        // drained, which is the only way this task returns.
        std::optional<QueuedEntry> next = co_await queue.recv();
        if (!next) co_return;
        std::vector<QueuedEntry> batch;
        batch.push_back(std::move(*next));
        // Takes just what is already queued and never waits for more, so a lone entry is written
        // right away while a burst shares one blocking job.
        while (batch.size() < persistence_row_detail::kWriterBatch) {
            std::optional<QueuedEntry> more = queue.try_recv();
            if (!more) break;
            batch.push_back(std::move(*more));
        }
        // Capturing by reference works because the coroutine stays suspended in the co_await below
        // while the job runs, keeping batch and stopped alive in its frame. Starting the job
        // without awaiting it would leave those references dangling. Awaiting also means one job
        // at a time, which keeps entries in order and lets stopped do without a lock.
        auto job = [&] {
            for (const QueuedEntry& item : batch) persistence_row_detail::write_one(*log, stopped, item, report);
        };
        co_await async::spawn_blocking(job);
    }
}

std::optional<std::string> this_session_text(const plexus::Context& asking, const JsonlSessionLog& log) {
    AgentRef agent = agent::lookup_realm_agent(asking);
    if (!agent || !agent->persist()) return std::nullopt;
    std::string text = "event log: " + session_file(log.settings(), agent->name()).string();
    auto header = log.read_header_now(agent->name());
    // Two layers are tested: the read may fail, or succeed without finding a header. In both cases
    // the text is just the path line.
    if (header && *header) {
        const ks::SessionHeader& h = **header;
        text += "\n  started at: " + std::to_string(h.created_at) + " (unix ms, as the log recorded it)";
        if (h.cwd) text += "\n  working directory: " + *h.cwd;
        if (h.parent)
            text += "\n  forked from: " + *h.parent + " (the first " + std::to_string(h.inherited) +
                    " events are inherited)";
    }
    return text;
}

std::shared_ptr<plexus::Plugin> persistence_row(FailureLines report) {
    // An empty function is replaced here, once, so the code further down can call report without
    // testing it.
    if (!report) report = persistence_row_detail::to_stderr;
    return policy::make_row({kPersistenceRowId, "append every committed event to <root>/<session-id>.jsonl",
                             {"product-dirs"}, {"session-persistence", "operations", "agents"}, {"session-persistence"}},
                            [report](plexus::Context ctx, const plexus::RowConfig& config) {
                                return persistence_row_detail::mount(std::move(ctx), config, report);
                            });
}

}  // namespace quorvel::harness::session_log

#pragma GCC diagnostic pop
