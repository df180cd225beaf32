// The `agent-loop` row: the default turn driver (assemble from the log, request, run tools, repeat).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "plexus/config_record.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness {

// The configured form of the loop's settings, with time budgets as plain milliseconds;
// `build_driver` turns it into an `AgentLoopDriver`, which keeps them as optional durations.
struct LoopRow {
    static constexpr std::string_view kName = "LoopRow";
    std::uint32_t max_rounds = 100;
    std::optional<std::string> working_dir;
    bool verify_log_invariant = true;
    bool undo_cancelled = false;
    std::uint64_t stream_idle_ms = 0;
    // Three states are possible: unset, an explicit 0 and a positive budget. Unset stays
    // distinguishable from 0 here, though the driver's own field can only be empty or hold a
    // duration.
    std::optional<std::uint64_t> stream_first_content_ms;

    // Calls the visitor once per setting with its key and member pointer. A member added to the
    // struct but not listed here stays invisible to the visitor.
    template <class F>
    static void fields(F& f) {
        f("max_rounds", &LoopRow::max_rounds);
        f("working_dir", &LoopRow::working_dir);
        f("verify_log_invariant", &LoopRow::verify_log_invariant);
        f("undo_cancelled", &LoopRow::undo_cancelled);
        f("stream_idle_ms", &LoopRow::stream_idle_ms);
        f("stream_first_content_ms", &LoopRow::stream_first_content_ms);
    }
};

class TurnDriver {
public:
    virtual ~TurnDriver() = default;
    virtual plexus::Async<TurnOutcome> run_turn(AgentRef agent) = 0;
};

// `shared_from_this` works only once a `shared_ptr` owns the object, otherwise it throws
// `std::bad_weak_ptr`; `build_driver` returns such an owner.
struct AgentLoopDriver final : TurnDriver, std::enable_shared_from_this<AgentLoopDriver> {
    explicit AgentLoopDriver(plexus::Context ctx) : context(std::move(ctx)) {}
    plexus::Async<TurnOutcome> run_turn(AgentRef agent) override;

    std::filesystem::path working_dir;
    // Empty means no limit, which differs from a zero duration. A configured 1500 ms corresponds
    // to 1,500,000,000 ns here.
    std::optional<std::chrono::nanoseconds> stream_idle;
    std::optional<std::chrono::nanoseconds> first_content;
    plexus::Context context;
    std::uint32_t max_rounds = 100;
    bool verify_log_invariant = true;
    bool undo_cancelled = false;
};

namespace seams {
// Ties the seam's name to the abstract `TurnDriver`, so users of the seam need not know the
// concrete driver.
struct AgentLoop {
    static constexpr std::string_view name = "agent-loop";
    using Service = TurnDriver;
};
}  // namespace seams

namespace agent_loop {

// The `{}` takes the round count, so a budget of 100 reads "after 100 rounds".
inline constexpr std::string_view kClosingText =
    "The configured round budget has been reached after {} rounds. Tools are disabled for this closing request "
    "only; a later user request may resume work. Respond with text only: explain that the round limit was "
    "reached, summarize verified progress, list unfinished work and suggest next steps. Do not claim unfinished "
    "work is complete.";
// The message of a turn ended by an exception, before the exception's text.
inline constexpr std::string_view kInternalErrorPrefix = "internal error: ";
inline constexpr std::string_view kNotExecutedText =
    "Tool not executed: the round budget was reached; this request is text-only.";

// The driver a configuration gives; budgets of 0 ms are absent.
std::shared_ptr<AgentLoopDriver> build_driver(const plexus::Context& ctx, const LoopRow& row);
plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config);
std::shared_ptr<plexus::Plugin> plugin();

}  // namespace agent_loop

}  // namespace quorvel::harness
