// The detached tasks of two coding host rows: the datalog flush that gives up on a silent writer
// after 500 ms, and the stop hooks that every turn end starts with the reason they are told.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../gates/gate_fixture.hpp"
#include "coding/host_rows/cc_hooks_rows.hpp"
#include "coding/host_rows/datalog_flush.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "plexus/event.hpp"

namespace quorvel::coding::host_rows {
namespace {

// A writer that keeps, drops or answers the acknowledgements it is sent, or is gone.
class ScriptedWriter final : public DatalogFlushTarget {
public:
    // The modes differ in what happens to the acknowledgement sender and in the return value. Gone
    // refuses with false, Drops accepts and lets the sender die, Answers sends before it returns,
    // and Silent accepts and keeps the sender, so the other side sees neither a reply nor a closed
    // channel.
    enum class Mode { Silent, Drops, Answers, Gone };
    explicit ScriptedWriter(Mode mode) : mode_(mode) {}
    // The sender is taken by value, so unless a mode moves it away it is destroyed when the call
    // ends.
    bool request_flush(async::OneshotSender<DatalogFlushed> ack) override {
        // Counted before the mode is looked at, so a Gone writer also shows its one request.
        ++requests;
        switch (mode_) {
            case Mode::Gone: return false;
            case Mode::Drops: return true;
            case Mode::Answers: (void)ack.send(DatalogFlushed{}); return true;
            // Moving the sender into held_ keeps the channel open. Without the move this mode
            // would behave like Drops, and the timeout test would have nothing to wait for.
            case Mode::Silent: held_.emplace_back(std::move(ack)); return true;
        }
        return true;
    }
    // Atomic because the test thread polls it while the flush runs on the runtime.
    std::atomic<int> requests{0};

private:
    Mode mode_;
    // Keeps silent acknowledgements alive as long as the writer itself, which the test holds
    // through its shared pointer.
    std::vector<async::OneshotSender<DatalogFlushed>> held_;
};

TEST(RowTasks, ADatalogWriterThatNeverAcknowledgesIsLeftAfterFiveHundredMilliseconds) {
    async::Runtime rt;
    ManualClock clock;
    auto writer = std::make_shared<ScriptedWriter>(ScriptedWriter::Mode::Silent);
    std::atomic<bool> ended{false};
    // Captures nothing: the coroutine goes on running after the call that made it, so what it
    // needs arrives as parameters kept in its own frame.
    auto run = [](std::shared_ptr<DatalogFlushTarget> w, const Clock& c, std::atomic<bool>& done) -> async::Task<void> {
        co_await flush_datalog(std::move(w), c);
        done = true;
    };
    rt.spawn(run(writer, clock, ended));
    while (writer->requests == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock moves only after the request was seen, and then to 499 ms of the 500.
    clock.advance(kDatalogFlushWait - std::chrono::milliseconds(1));
    // Real time, not the manual clock: it gives the runtime a chance to end the flush too early,
    // which is the failure the next check looks for.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(ended) << "still waiting 1 ms before the limit";
    clock.advance(std::chrono::milliseconds(1));
    // The 30 seconds are a ceiling for a slow machine. The loop leaves as soon as the flag is set.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(ended);
}

TEST(RowTasks, AFlushEndsAtOnceWhenTheWriterAnswersDropsTheAnswerOrIsGone) {
    async::Runtime rt;
    ManualClock clock;  // never moved: only the writer can end these
    for (auto mode : {ScriptedWriter::Mode::Answers, ScriptedWriter::Mode::Drops, ScriptedWriter::Mode::Gone}) {
        auto writer = std::make_shared<ScriptedWriter>(mode);
        // Returns only when the flush has ended. With the clock standing still, a flush that
        // waited for the limit would hang here instead of passing late.
        rt.block_on(flush_datalog(writer, clock));
        EXPECT_EQ(writer->requests, 1);
    }
    // A missing writer must end the flush as well, with nobody to ask.
    rt.block_on(flush_datalog(nullptr, clock));
}

// Records the kind of every stop-hooks run.
class StopRecordingEngine final : public parts::HooksEngine {
public:
    // Claims hooks although hooks_for lists none. What the test records is the call to run_stop,
    // so no real entry is needed.
    bool has_hooks() const override { return true; }
    std::string session_id() const override { return "s1"; }
    std::filesystem::path working_dir() const override { return "/"; }
    std::vector<cc_hooks::HookEntry> hooks_for(cc_hooks::HookEvent, std::string_view) const override { return {}; }
    async::Task<cc_hooks::HookOutput> run_hook(const cc_hooks::HookEntry&, std::string) override {
        co_return cc_hooks::HookOutput{};
    }
    async::Task<std::optional<std::string>> verify_plugin_hook(const cc_hooks::HookEntry&) override {
        co_return std::nullopt;
    }
    async::Task<std::vector<std::string>> run_session_start() override { co_return std::vector<std::string>{}; }
    async::Task<std::optional<std::string>> run_user_prompt_submit(std::string) override { co_return std::nullopt; }
    // The lock is held over the push alone, and the coroutine does not suspend while holding it.
    async::Task<void> run_stop(cc_hooks::StopKind kind) override {
        std::lock_guard lock(mutex_);
        kinds_.push_back(kind);
        co_return;
    }
    // Hands out a copy made under the lock, so the test can measure and sort it while detached
    // runs still append.
    std::vector<cc_hooks::StopKind> kinds() const {
        std::lock_guard lock(mutex_);
        return kinds_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<cc_hooks::StopKind> kinds_;
};

TEST(RowTasks, EveryTurnEndStartsTheStopHooksWithTheReasonTheyAreTold) {
    using kernel::StopReason;
    using cc_hooks::StopKind;
    struct Case {
        StopReason ended;
        StopKind told;
    };
    // Four of the six reasons are told as plain Stopped, so the expected list ends up with four
    // Stopped, one ProviderError and one InternalError.
    const Case cases[] = {
        {StopReason::Stopped, StopKind::Stopped},         {StopReason::Timeout, StopKind::Stopped},
        {StopReason::MaxRounds, StopKind::Stopped},       {StopReason::Cancelled, StopKind::Stopped},
        {StopReason::ProviderError, StopKind::ProviderError}, {StopReason::InternalError, StopKind::InternalError},
    };
    gate_testing::GateWorld world;
    auto engine = std::make_shared<StopRecordingEngine>();
    // Mounted before the first event is emitted, since an earlier turn end would find no row
    // listening.
    ASSERT_TRUE(world.mount(cc_hooks_host_row(engine)));
    std::vector<StopKind> expected;
    for (const Case& c : cases) {
        harness::TurnOutcome outcome;
        outcome.stop = c.ended;
        // The closure captures by reference and is a temporary, which holds because block_on
        // finishes the coroutine before the full expression ends.
        world.rt.block_on([&]() -> async::Task<void> {
            plexus::event::emit(world.root, harness::TurnEnded{outcome});
            co_return;
        }());
        expected.push_back(c.told);
        // Checks the mapping function directly, so a wrong kind is pinned to its case; the
        // recorded list below no longer shows which turn it came from.
        EXPECT_EQ(stop_hook_kind(c.ended), c.told);
    }
    // The hooks are detached and may still be running after emit has returned, so the test polls
    // until six runs are recorded or the limit passes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine->kinds().size() < expected.size() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto seen = engine->kinds();
    // Detached runs can record in a different order from the emits, so both lists are sorted and
    // compared by content.
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace quorvel::coding::host_rows
