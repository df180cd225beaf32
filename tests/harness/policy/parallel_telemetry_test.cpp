// Parallel tool batches with latching tools, and the telemetry lines of whole turns.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../fixture.hpp"
#include "../scripted.hpp"
#include "base/async/runtime.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/tool_batch.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "policy_support.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Shared by both tools of a test, so starts and ends from different tools land in one order. The
// mutex guards the lines, and the counters are atomic so that a test can poll them without it.
struct BatchJournal {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<int> in_flight = 0;
    std::atomic<int> most_in_flight = 0;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so the test thread can compare it while calls go on
    // adding lines.
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Notes its start, then runs until the test releases it (or every latch at once), then notes its end.
class LatchTool final : public kernel::AgentTool {
public:
    // The overlap flag is what is_parallel_safe answers for any arguments; the batch row uses it
    // to decide whether the call may run beside others.
    LatchTool(std::string name, bool overlaps, std::shared_ptr<BatchJournal> journal)
        : name_(std::move(name)), overlaps_(overlaps), journal_(std::move(journal)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "latch"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_parallel_safe(std::string_view) const override { return overlaps_; }
    std::string permission_key(std::string_view) const override { return name_; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext&) override {
        // The count goes up before the start is noted, so once a test sees a `+` line that call is
        // already counted.
        const int now = ++journal_->in_flight;
        int seen = journal_->most_in_flight.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
        // either when this call has stored its count or when another has stored one at least as
        // high. With now = 3 and seen = 2 it stores 3; if another call got 4 in first, it stops.
        while (now > seen && !journal_->most_in_flight.compare_exchange_weak(seen, now)) {}
        journal_->add("+" + arguments);
        // The arguments serve as the key, so the test releases a call by the same text that
        // appears in the journal.
        async::CancelToken latch = latch_for(arguments);
        (void)co_await async::until_cancelled(latch);
        // The end is noted before the count drops, so a call whose `-` line is visible may still
        // be counted for a moment.
        journal_->add("-" + arguments);
        --journal_->in_flight;
        co_return kernel::ToolResult{"", "done " + arguments, {}, false};
    }
    // Creates the latch on first use from either side, so the test may release a key before its
    // call has started. The token is returned by value, and cancelling one copy must reach the
    // others, as release() cancels the copy it gets. Each latch is a child of `all_`, which is how
    // one cancel opens them all.
    async::CancelToken latch_for(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto [it, fresh] = latches_.try_emplace(key, all_.child());
        return it->second;
    }
    void release(const std::string& key) { latch_for(key).cancel(); }
    // Also has to open latches that are created later, since calls still queued at this point ask
    // for theirs only when they start.
    void release_all() { all_.cancel(); }

private:
    std::string name_;
    bool overlaps_;
    std::shared_ptr<BatchJournal> journal_;
    std::mutex mutex_;
    std::map<std::string, async::CancelToken> latches_;
    async::CancelToken all_;
};

// Polls from the test thread, sleeping a millisecond between tries, for up to 5000 tries. The
// condition is evaluated once more at the end, so it must be repeatable and stay true once
// reached.
template <typename F>
void settle_batch(F cond) {
    for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(cond());
}

// Starts a batch in the background and steers it from the test thread: wait until the journal
// shows the expected state, release a latch, wait again, then collect the results. Without a
// release the calls would not finish.
class ParallelBatches : public HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<BatchJournal> journal = std::make_shared<BatchJournal>();
    // The reader may overlap with other calls and the writer may not. They share the journal but
    // hold separate latches, so a key has to be released on the tool that was called with it.
    std::shared_ptr<LatchTool> reader = std::make_shared<LatchTool>("read", true, journal);
    std::shared_ptr<LatchTool> writer = std::make_shared<LatchTool>("write", false, journal);
    AgentRef agent;

    // This replaces the base SetUp, so the base one has to be called explicitly before its context
    // is used.
    void SetUp() override {
        HarnessFixture::SetUp();
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", reader));
        ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", writer));
        agent = make("a");
    }
    void mount(std::string_view config) {
        ASSERT_TRUE(rt.block_on(policy::tool_exec_parallel_row()->mount(root, config_of(config))));
    }
    // Starts the batch; the results arrive on the returned receiver.
    async::OneshotReceiver<std::vector<kernel::ToolResult>> start(std::vector<kernel::ToolCall> calls,
                                                                  async::CancelToken cancel = {}) {
        ToolBatch batch{std::move(calls), "/work", cancel, 1, 1};
        // The context is copied into the terminal because the batch goes on running after this
        // function has returned.
        plexus::Context ctx = agent->context();
        // The terminal is what runs if the mounted row passes the batch on: the plain sequential
        // execution.
        plexus::Terminal<ToolBatchChain> terminal = [ctx](ToolBatch b) {
            return exec::sequential_tool_batch(std::move(b), ctx);
        };
        auto [tx, rx] = async::make_oneshot<std::vector<kernel::ToolResult>>();
        // Spawned and not waited for, since the calls block on latches that the test opens only
        // after this returns.
        rt.spawn(run_scoped(ctx, plexus::event::run_chain<ToolBatchChain>(root, std::move(batch), std::move(terminal)),
                            std::move(tx)));
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(rx);
    }
    // Joins call id and output, so one comparison checks the order as well as that each result
    // belongs to its call.
    static std::vector<std::string> outputs(const std::vector<kernel::ToolResult>& results) {
        std::vector<std::string> out;
        for (const auto& r : results) out.push_back(r.call_id + ":" + r.output);
        return out;
    }
};

// The key doubles as the tool's arguments, so it names the latch and the journal line, and it also
// forms the call id.
kernel::ToolCall read_call(std::string key) { return {"id-" + key, "read", key}; }
kernel::ToolCall write_call(std::string key) { return {"id-" + key, "write", key}; }

// There are four permits for three calls, so only the writer's refusal to overlap can hold
// anything back. C is a reader but comes after the writer, and must wait for B to end.
TEST_F(ParallelBatches, ACallThatDoesNotOverlapWaitsForEarlierOnesAndHoldsLaterOnesBack) {
    mount("max_parallel = 4");
    auto rx = start({read_call("A"), write_call("B"), read_call("C")});
    settle_batch([&] { return journal->get() == std::vector<std::string>{"+A"}; });
    reader->release("A");
    // The three lines are A's start, A's end and B's start. Waiting for B to start keeps the steps
    // apart.
    settle_batch([&] { return journal->get().size() == 3; });
    writer->release("B");
    settle_batch([&] { return journal->get().size() == 5; });
    reader->release("C");
    auto results = rt.block_on(rx.recv());
    ASSERT_TRUE(results);
    EXPECT_EQ(journal->get(), (std::vector<std::string>{"+A", "-A", "+B", "-B", "+C", "-C"}));
    EXPECT_EQ(outputs(*results), (std::vector<std::string>{"id-A:done A", "id-B:done B", "id-C:done C"}));
}

// The calls finish in the order 2, 3, 1 while the results must come back as 1, 2, 3.
TEST_F(ParallelBatches, PermitsBoundTheCallsInFlightAndResultsKeepCallOrder) {
    mount("max_parallel = 2");
    auto rx = start({read_call("1"), read_call("2"), read_call("3")});
    settle_batch([&] { return journal->get().size() == 2; });
    EXPECT_EQ(journal->get(), (std::vector<std::string>{"+1", "+2"}));
    reader->release("2");
    // Releasing 2 frees a permit, which adds the end of 2 and the start of 3 while 1 is still
    // running.
    settle_batch([&] { return journal->get().size() == 4; });
    EXPECT_EQ(journal->get().back(), "+3");
    reader->release("3");
    settle_batch([&] { return journal->get().size() == 5; });
    reader->release("1");
    auto results = rt.block_on(rx.recv());
    ASSERT_TRUE(results);
    EXPECT_EQ(outputs(*results), (std::vector<std::string>{"id-1:done 1", "id-2:done 2", "id-3:done 3"}));
    EXPECT_EQ(journal->most_in_flight.load(), 2);
}

// The configured 1000 is capped at 256. Of the 300 calls, 44 have to wait for a permit, and they
// too must finish after the release.
TEST_F(ParallelBatches, AtMost256RunAtOnce) {
    mount("max_parallel = 1000");
    std::vector<kernel::ToolCall> calls;
    for (int i = 0; i < 300; ++i) calls.push_back(read_call(std::to_string(i)));
    auto rx = start(calls);
    settle_batch([&] { return journal->in_flight.load() == 256; });
    reader->release_all();
    auto results = rt.block_on(rx.recv());
    ASSERT_TRUE(results);
    EXPECT_EQ(results->size(), 300u);
    // The highest count covers the whole batch, so it would also show an excess that arose after
    // the wait above.
    EXPECT_EQ(journal->most_in_flight.load(), 256);
    EXPECT_EQ(results->at(299).output, "done 299");
}

// A is already running and keeps its normal end. B and C wait behind it, because a writer holds
// later calls back. C names a tool that is not in the toolbox, yet it reports the cancellation,
// not a missing tool.
TEST_F(ParallelBatches, CallsQueuedWhenTheBatchIsCancelledNeverStart) {
    mount("max_parallel = 4");
    async::CancelToken cancel;
    auto rx = start({write_call("A"), read_call("B"), kernel::ToolCall{"id-C", "missing", "{}"}}, cancel);
    settle_batch([&] { return journal->get().size() == 1; });
    // The batch is cancelled before A is released; the other way round, B could start first. A
    // does not watch the batch's token, so it still needs its own release for the batch to finish.
    cancel.cancel();
    writer->release("A");
    auto results = rt.block_on(rx.recv());
    ASSERT_TRUE(results);
    EXPECT_EQ(results->at(1).output, exec::kCancelledBeforeStart);
    EXPECT_TRUE(results->at(1).is_error);
    EXPECT_EQ(results->at(2).output, exec::kCancelledBeforeStart);
    EXPECT_EQ(journal->get(), (std::vector<std::string>{"+A", "-A"}));
}

// Both calls are readers and could overlap, but a single permit makes them run one after the
// other.
TEST_F(ParallelBatches, OneCallOrOnePermitLeavesTheBatchToTheSequentialTerminal) {
    mount("max_parallel = 1");
    auto rx = start({read_call("1"), read_call("2")});
    settle_batch([&] { return journal->get().size() == 1; });
    reader->release("1");
    // The three lines are the start and end of 1 and the start of 2.
    settle_batch([&] { return journal->get().size() == 3; });
    reader->release("2");
    ASSERT_TRUE(rt.block_on(rx.recv()));
    EXPECT_EQ(journal->most_in_flight.load(), 1);
}

// Runs turns with the telemetry row mounted and reads the written file back through an external
// jq, so the lines are checked by a separate JSON parser.
class TelemetryTurns : public HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    // The process id keeps test processes that run at the same time out of each other's directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("telemetry-" + std::to_string(::getpid()));
    std::shared_ptr<AgentLoopDriver> driver;
    SleepLog clock;

    void start(std::vector<Script> scripts, const std::string& config) {
        auto provider = std::make_shared<ScriptedProvider>(std::move(scripts));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(provider)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(
            root, std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr)));
        LoopRow row;
        row.working_dir = "/work";
        driver = agent_loop::build_driver(root, row);
        ASSERT_TRUE(rt.block_on(policy::telemetry_row(clock)->mount(root, config_of(config))));
    }
    // Removing a directory that was never created is not an error, so this also works when a test
    // stops early.
    void TearDown() override { std::filesystem::remove_all(dir); }
    TurnOutcome turn(const AgentRef& a) {
        agent::send(*a, "go");
        return rt.block_on(driver->run_turn(a));
    }
    // Reads the file back with jq, one compact object per line.
    std::vector<std::string> read_back(const std::filesystem::path& file, const std::string& filter) {
        // Filter and path stand in single quotes for the shell, so neither may contain one.
        const std::string command = "jq -c '" + filter + "' '" + file.string() + "'";
        std::vector<std::string> out;
        FILE* pipe = ::popen(command.c_str(), "r");
        // An empty result makes the caller's comparison fail, so a pipe that cannot be opened does
        // not pass unnoticed.
        if (!pipe) return out;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, pipe)) out.emplace_back(std::string(buf, std::strcspn(buf, "\n")));
        ::pclose(pipe);
        return out;
    }
};

TEST_F(TelemetryTurns, OneLinePerTurnInAPrivateFile) {
    // Neither `dir` nor `sub` exists yet, so the row has to create the parent directories itself.
    const auto file = dir / "sub" / "metrics.jsonl";
    Script failing;
    // The second turn fails when the provider is opened, which must still produce a line, with the
    // error filled in.
    failing.throw_at_open = "socket closed";
    start({text_reply("hi"), failing}, "path = \"" + file.string() + "\"");
    auto a = make("a");
    turn(a);
    turn(a);
    // The turn number rises across the two turns. The failed one still counts one round, and
    // tokens is null in both.
    EXPECT_EQ(read_back(file, "[.session,.turn,.rounds,.tool_calls,.stop,.tokens]"),
              (std::vector<std::string>{R"(["a",1,1,0,"Stopped",null])", R"(["a",2,1,0,"ProviderError",null])"}));
    EXPECT_EQ(read_back(file, ".error"),
              (std::vector<std::string>{"null", R"("provider failed: socket closed")"}));
    // keys_unsorted keeps the order in which the keys stand in the file, where jq's `keys` would
    // sort them, so the field order is pinned too.
    EXPECT_EQ(read_back(file, "keys_unsorted | join(\",\")"),
              std::vector<std::string>(2, R"("session,turn,rounds,tool_calls,stop,error,elapsed_ms,tokens")"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A regular file stands where the parent directory would have to be, so the path cannot be created
// whatever rights the test runs with. Mounting still succeeds, and the turn keeps its reply and
// its normal stop.
TEST_F(TelemetryTurns, AnUnwritablePathLeavesTheTurnIntact) {
    std::filesystem::create_directories(dir);
    const auto blocker = dir / "not-a-dir";
    std::ofstream(blocker) << "x";
    start({text_reply("hi")}, "path = \"" + (blocker / "metrics.jsonl").string() + "\"");
    TurnOutcome out = turn(make("a"));
    EXPECT_EQ(out.stop, kernel::StopReason::Stopped);
    EXPECT_EQ(out.reply, "hi");
}

}  // namespace
}  // namespace quorvel::harness
