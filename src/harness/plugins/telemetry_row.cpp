// The `telemetry` row: one JSON metrics line per finished turn, per agent.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "config/redact.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/agent_state.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/projections.hpp"
#include "harness/seams.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/row_records.hpp"
#include "plexus/scope.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::telemetry_row {

namespace {

// Values of credential variables: an error text that quotes one must not carry it into the file.
config::SecretSet environment_secrets() {
    config::SecretSet secrets;
    for (const auto& [name, value] : process_env().vars()) {
        // Short values are passed over, since replacing a string of a few characters would also
        // blank out ordinary words in an error text.
        if (value.size() < 8) continue;
        // Chosen by the end of the name, in capitals: `FOO_API_KEY` and `FOO_TOKEN` match,
        // `TOKEN_COUNT` does not.
        if (name.ends_with("API_KEY") || name.ends_with("_TOKEN") || name.ends_with("_SECRET")) secrets.insert(value);
    }
    return secrets;
}

// Appends the line to `path`, created 0600 with its folder when missing; failures are ignored.
void append_line(const std::filesystem::path& path, const std::string& line) {
    std::error_code ec;
    // The `error_code` overload keeps this from throwing; if the folder could not be made, the
    // open below fails and the line is dropped.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // `O_APPEND` places each write at the current end of the file, even with other writers, and
    // `O_CLOEXEC` keeps the descriptor out of programs started meanwhile. The mode counts only
    // when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        // A write may take only part of the line. If 200 of 300 bytes go out, the next round sends
        // the remaining 100 from offset 200.
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Turn clocks by the agent's session id: one agent's turn start never resets another's clock.
struct TelemetryState {
    TelemetryState(plexus::Context ctx, Clock& clock, std::optional<std::string> path)
        : context(std::move(ctx)), clock(clock), mounted(clock.mono_now()), path(std::move(path)) {}
    plexus::Context context;
    // Held by reference, so the clock must outlive the state.
    Clock& clock;
    // Stands in as the start time when a turn ends without a recorded start.
    Clock::MonoTime mounted;
    // Without a path the lines go to stderr.
    std::optional<std::string> path;
    // Guards `started`, which turns of different agents may touch at once.
    std::mutex mutex;
    std::map<std::string, Clock::MonoTime, std::less<>> started;
    agent_state::Sweeper sweeper;

    // The agent is found through the context the event runs in, or the mount's context when there
    // is none. The owner's name is the key, and it has to equal the `session_id` that `turn_ended`
    // looks up.
    void turn_starting() {
        std::optional<plexus::Context> now = plexus::context::current();
        const plexus::Context& ctx = now ? *now : context;
        AgentRef owner = agent::realm_owner(ctx.core(), ctx.realm());
        const std::string key = owner ? owner->name() : std::string();
        std::lock_guard lock(mutex);
        // Overwrites a start left behind by a turn that never reported its end.
        started[key] = clock.mono_now();
        sweeper.after_insert(started, context);
    }

    void turn_ended(const TurnOutcome& outcome) {
        Clock::MonoTime since = mounted;
        {
            // The lock covers only the map; the lookup of the totals and the file write below run
            // without it.
            std::lock_guard lock(mutex);
            if (auto it = started.find(outcome.session_id); it != started.end()) {
                since = it->second;
                // A start is used once, so a later end cannot measure from an old turn.
                started.erase(it);
            }
        }
        const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - since).count();
        std::optional<plexus::Context> now = plexus::context::current();
        const plexus::Context& ctx = now ? *now : context;
        // Stays null in the line when the projections service or this session's totals are not
        // there.
        nlohmann::ordered_json tokens = nullptr;
        if (auto projections = service::lookup_projections(ctx.core(), ctx.realm()))
            if (auto state = projections::state(*projections, outcome.session_id, "tokenTotals")) tokens = std::move(*state);
        nlohmann::ordered_json line;
        line["session"] = outcome.session_id;
        line["turn"] = outcome.turn;
        line["rounds"] = outcome.rounds;
        line["tool_calls"] = outcome.tool_calls;
        line["stop"] = std::string(kernel::stop_reason_name(outcome.stop));
        // The variables are read again for each turn that carries a message, so values set after
        // mounting are covered too.
        if (outcome.message) line["error"] = config::redact_secrets(environment_secrets(), *outcome.message);
        else line["error"] = nullptr;
        // Clamped at 0 before the cast, because a negative number would become a huge unsigned
        // one.
        line["elapsed_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed_ms, 0));
        line["tokens"] = std::move(tokens);
        // An indent of -1 keeps the object on one line, and line breaks inside strings are
        // escaped, so one turn is one line. The `replace` handler puts a substitute for invalid
        // UTF-8, where the default would throw.
        const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        if (path) append_line(*path, text);
        else std::fwrite(text.data(), 1, text.size(), stderr);
    }
};

plexus::Async<Result<void>> mount_telemetry(plexus::Context ctx, const plexus::RowConfig& config, Clock& clock) {
    auto row = plexus::row_config::read_for_mount<plexus::TelemetryRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // Both handlers hold this pointer, which keeps the state alive for as long as either is
    // subscribed.
    auto state = std::make_shared<TelemetryState>(ctx, clock, row->path);
    plexus::event::on<TurnStarting>(ctx, [state](const TurnStarting&) { state->turn_starting(); });
    plexus::event::on<TurnEnded>(ctx, [state](const TurnEnded& e) { state->turn_ended(e.outcome); });
    co_return ok();
}

}  // namespace

}  // namespace quorvel::harness::telemetry_row

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> telemetry_row(Clock& clock) {
    return make_row({"telemetry", "one metrics line per turn, derived from the session log", {}, {"session-projections"},
                     {}},
                    [&clock](plexus::Context ctx, const plexus::RowConfig& config) {
                        // The clock is captured by reference and passed on to the state, so it has
                        // to outlive the plugin.
                        return telemetry_row::mount_telemetry(std::move(ctx), config, clock);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
