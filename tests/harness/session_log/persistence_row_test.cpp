// The JSON Lines row in a harness whose agent talks to the scripted model server: the file a real
// turn leaves, what the seam answers about it, resuming from it, and a log that stops whole.
#include "harness/session_log/persistence_row.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness/operations.hpp"
#include "harness/plugins/registries.hpp"
#include "harness/plugins/session_projection_row.hpp"
#include "harness/plugins/session_row.hpp"
#include "harness/session_log/log_files.hpp"
#include "harness/toolbox.hpp"
#include "plexus/fiber.hpp"
#include "../policy/policy_support.hpp"
#include "support/command_output.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::harness::session_log {
namespace {

namespace rev = kernel::session::ev;
namespace sse = test_peers::chat_sse;
using quorvel::harness::testing::config_of;

// Reads the file in binary, so line ends reach the checks as they were written. A path that can't
// be opened gives an empty string and no error, which lets `wait_for` keep polling a log that
// doesn't exist yet.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The search resumes one character after each hit, not after the whole needle, so overlapping
    // hits count too: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Mounts the row in a scratch tree next to an agent loop that talks to the scripted server. Tests
// commit facts, either by running a turn or through `commit`, and the row's writer puts them on
// disk in its own time. A check on the file's text therefore goes through `wait_for` first, unless
// it looks at something that is there before any commit. Later members are built from earlier
// ones, so the declaration order matters.
class JsonlRowInTree : public ::testing::Test {
protected:
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    quorvel::testing::ScratchTree tree;
    async::Runtime runtime{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
    std::shared_ptr<AgentLoopDriver> driver;
    std::shared_ptr<plexus::SessionPersistence> store;
    // The row gets a fiber of its own, apart from `root`, so a test can tear down the row alone
    // and keep the agents and the other services. Its initializer uses `app` and `root`, which
    // must stay declared above it.
    plexus::Context row_fiber = root.with_fiber(plexus::fiber::spawn(app.core->fibers, "jsonl", "jsonl"));
    // Guards `failures`, which the report callback fills while the test body may be running.
    std::mutex failures_mutex;
    std::vector<std::string> failures;

    // A fatal assertion in here keeps the test body from running, so the tests can use `store` and
    // `driver` without checking them again.
    void SetUp() override {
        ASSERT_TRUE(plexus::service::fill<seams::Agents>(root, registry));
        ASSERT_TRUE(mount(registries::operations_row()));
        ASSERT_TRUE(mount(session_projection::plugin()));
        // Both paths lie inside the scratch tree: `root` is the folder that receives the logs, and
        // `project_root` stands for the project they belong to.
        const std::string config = "root = \"" + (tree / "sessions").string() + "\"\nproject_root = \"" +
                                   (tree / "project").string() + "\"";
        auto report = [this](std::string_view line) {
            std::lock_guard lock(failures_mutex);
            failures.emplace_back(line);
        };
        auto mounted = runtime.block_on(persistence_row(report)->mount(row_fiber, config_of(config)));
        ASSERT_TRUE(mounted) << mounted.error().to_string();
        // The store is fetched through the service lookup, so this also proves that mounting
        // published it. Holding the pointer here keeps the store usable by `file_of` after the row
        // has been withdrawn.
        store = service::lookup_session_persistence(root.core(), root.realm());
        ASSERT_TRUE(store);
        auto toolbox = std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(
            root, std::make_shared<plexus::Provider>(harness::testing::chat_provider(server, env))));
        driver = agent_loop::build_driver(root, LoopRow{});
    }

    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, const plexus::RowConfig& config = {}) {
        return runtime.block_on(row->mount(root, config));
    }
    // A failed creation marks the test as failed but doesn't stop it, and the caller gets null.
    // The error text is evaluated only on failure, so `created.error()` isn't touched when there
    // is a value.
    AgentRef create(AgentSpec spec) {
        auto created = runtime.block_on(agent::create(std::move(spec), registry, root));
        EXPECT_TRUE(created) << created.error().to_string();
        return created ? *created : nullptr;
    }
    // `persist` is what makes the row log an agent; an agent made through `create` without it
    // leaves no file.
    AgentRef persisted(const std::string& id) {
        AgentSpec spec;
        spec.session_id = id;
        spec.persist = true;
        return create(std::move(spec));
    }
    // The prompt has to be sent before the turn runs, since the turn answers what was sent. The
    // call blocks until the turn's outcome is known, but the log on disk may still lag behind it.
    TurnOutcome turn(const AgentRef& agent, const std::string& prompt) {
        agent::send(*agent, prompt);
        return runtime.block_on(driver->run_turn(agent));
    }
    // The location follows from the id alone, so this also answers for sessions that were never
    // created or never logged. With no location the path is empty, which `file_text` reads as
    // empty text.
    std::filesystem::path file_of(const std::string& id) const {
        return store->log_location(id).value_or("");
    }
    // Waits for the writer, which runs on its own, to have put `needle` into the session's file.
    std::string wait_for(const std::string& id, const std::string& needle) {
        // Polls every 5 ms for up to 10 seconds. Pick a needle from the last record a test needs,
        // because records still queued behind the needle may be missing from the returned text. A
        // timeout fails the test without stopping it and returns what was read last.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            text = file_text(file_of(id));
            if (text.find(needle) != std::string::npos) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the log of " << id << " never got " << needle << ":\n" << text;
        return text;
    }
    std::vector<LogRecord> loaded(const std::string& id) {
        auto records = runtime.block_on(store->load_records(id));
        EXPECT_TRUE(records) << records.error().to_string();
        return records ? *records : std::vector<LogRecord>{};
    }
    // Commits straight into the agent's session, in the agent's own realm, so a test can produce
    // records without a model turn. Returns the seq the record got.
    std::uint64_t commit(const AgentRef& agent, SessionEvent event) {
        return session::commit(root.core(), agent->context().realm(), *agent->session(), std::move(event));
    }
};

// A session in memory can hold events that aren't meant for the file, so its records pass through
// this filter before they are compared with the loaded ones.
std::vector<LogRecord> written_part(const std::vector<LogRecord>& records) {
    std::vector<LogRecord> out;
    for (const LogRecord& r : records)
        if (kernel::session::is_written_to_log(r.event)) out.push_back(r);
    return out;
}

TEST_F(JsonlRowInTree, AStreamedTurnLeavesItsCommittedFactsAndNoChunks) {
    AgentRef agent = persisted("t1");
    ASSERT_TRUE(agent);
    // The log sits two levels below the configured root: one folder for the project, then the
    // session's file.
    ASSERT_EQ(file_of("t1").parent_path().parent_path(), tree / "sessions");
    // Read without waiting: the header has to be on disk by the time the agent has been created,
    // before any event is committed.
    EXPECT_TRUE(file_text(file_of("t1")).starts_with("{\"header\":{\"version\":15,\"id\":\"t1\","));

    // The reply arrives in three pieces, so chunk events do occur and their absence from the file
    // means something. The usage numbers 100, 5 and 2 come back below as the prompt, completion
    // and cached totals.
    server.push(sse::reply({sse::content("Hel"), sse::content("lo "), sse::content("there"), sse::finish("stop"),
                            sse::usage(100, 5, 2), sse::done()}));
    TurnOutcome out = turn(agent, "say hello");
    ASSERT_EQ(out.stop, kernel::StopReason::Stopped) << out.message.value_or("");
    const std::string text = wait_for("t1", "\"kind\":\"turn_end\"");

    const auto path = file_of("t1").string();
    EXPECT_TRUE(text.starts_with("{\"header\":"));
    EXPECT_EQ(count_of(text, "{\"header\":"), 1u);
    // With no match `grep -c` prints 0 and exits with status 1; only the printed text is compared
    // here. In the next check `&&` lets "parsed" through only if jq accepted the whole file.
    EXPECT_EQ(quorvel::testing::command_output("grep -c assistant_chunk '" + path + "'"), "0\n");
    EXPECT_EQ(quorvel::testing::command_output("jq -c . '" + path + "' >/dev/null && echo parsed"), "parsed\n");
    EXPECT_EQ(loaded("t1"), written_part(session::log_events(*agent->session())));

    auto summary = runtime.block_on(store->summary("t1"));
    ASSERT_TRUE(summary && *summary);
    EXPECT_EQ((*summary)->turns, 1u);
    // The header line isn't an event, so the summary's count equals the number of loaded records.
    EXPECT_EQ((*summary)->events, loaded("t1").size());
    EXPECT_EQ((*summary)->header->id, "t1");
    auto listed = runtime.block_on(store->list_sessions());
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{"t1"});

    // The projections folded the same commits.
    auto projections = service::lookup_projections(root.core(), root.realm());
    ASSERT_TRUE(projections);
    EXPECT_EQ(projections::state(*projections, "t1", "tokenTotals")->dump(),
              R"({"prompt":100,"completion":5,"cached":2})");
    EXPECT_EQ(projections::state(*projections, "t1", "turnBoundary")->dump(),
              R"({"turns":[{"turn":1,"rounds":1,"stop":"Stopped"}]})");
    EXPECT_TRUE(failures.empty());
}

TEST_F(JsonlRowInTree, ResumingReplaysTheLogAndContinuesItsSequence) {
    AgentRef first = persisted("r1");
    server.push(harness::testing::chat_text("one"));
    ASSERT_EQ(turn(first, "first").stop, kernel::StopReason::Stopped);
    wait_for("r1", "\"kind\":\"turn_end\"");
    const std::vector<LogRecord> before = loaded("r1");
    // The first agent leaves the registry and its reference is dropped, so the session made below
    // under the same id has to get its records from the log.
    agent::remove(*registry, first->id());
    first.reset();

    // The session row only supplies defaults. `spec_from_session_defaults` turns them into a spec
    // carrying the id, while `persist` is still set by hand below.
    ASSERT_TRUE(mount(session_row::plugin(), config_of("id = \"r1\"\nresume = true")));
    AgentSpec spec = agent::spec_from_session_defaults(root);
    EXPECT_EQ(spec.session_id, std::optional<std::string>("r1"));
    spec.persist = true;
    AgentRef resumed = create(std::move(spec));
    ASSERT_TRUE(resumed);
    EXPECT_EQ(written_part(session::log_events(*resumed->session())), before);

    server.push(harness::testing::chat_text("two"));
    ASSERT_EQ(turn(resumed, "second").stop, kernel::StopReason::Stopped);
    // The needle names turn 2 because the file already holds a `turn_end` from turn 1; waiting for
    // the kind alone would return at once, before the second turn was written.
    const std::string text = wait_for("r1", "\"turn\":2,\"stop\"");
    EXPECT_EQ(count_of(text, "{\"header\":"), 1u);
    std::uint64_t last = 0;
    for (const LogRecord& r : loaded("r1")) {
        // Seqs must rise but needn't be consecutive: streamed chunks use up numbers in the session
        // and are left out of the file.
        EXPECT_GT(r.seq, last);
        last = r.seq;
    }
    EXPECT_GT(loaded("r1").size(), before.size());
}

TEST_F(JsonlRowInTree, OnlyPersistedAgentsAreLoggedAndTooNewLogsStayListed) {
    AgentSpec spec;
    spec.session_id = "quiet";
    AgentRef quiet = create(std::move(spec));
    AgentRef loud = persisted("loud");
    // The unlogged agent commits first. Once the later record of `loud` is in its file, the row
    // has had its chance to write one for `quiet`.
    commit(quiet, rev::TurnStart{1});
    commit(loud, rev::TurnStart{1});
    wait_for("loud", "turn_start");
    EXPECT_FALSE(path_exists(file_of("quiet")));

    // A hand-made log with format version 16 is put beside the log of `loud`, in the same project
    // folder. Reading its header must fail with a message that names the file and both versions,
    // yet the listing must still show it.
    tree.file("sessions/" + file_of("loud").parent_path().filename().string() + "/newer.jsonl",
              "{\"header\":{\"version\":16,\"id\":\"newer\",\"created_at\":1}}\n");
    auto header = runtime.block_on(store->read_header("newer"));
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().to_string(),
              file_of("newer").string() + ": session format 16 is newer than this build reads (15)");
    auto listed = runtime.block_on(store->list_sessions());
    ASSERT_TRUE(listed);
    // The comparison covers the order as well: `newer` comes first although its header gives a
    // `created_at` of 1.
    EXPECT_EQ(*listed, (std::vector<std::string>{"newer", "loud"}));
}

TEST_F(JsonlRowInTree, AnAppendThatFailsTwiceStopsThatLogAlone) {
    AgentRef broken = persisted("broken");
    AgentRef fine = persisted("fine");
    const auto path = file_of("broken");
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // every open of the log fails
    commit(broken, rev::TurnStart{1});
    commit(fine, rev::TurnStart{1});
    // The directory must stay in the way until the append for `broken` has been tried. The test
    // takes the arrival of the later commit to `fine` as the sign of that.
    wait_for("fine", "turn_start");
    std::filesystem::remove(path);  // the log could be written again, but has a gap now
    commit(broken, rev::TurnStart{2});
    commit(fine, rev::TurnStart{2});
    wait_for("fine", "\"turn\":2");

    // The second commit could have created the file again, but that file would lack seq 1. A
    // stopped log stays stopped, so no file may appear.
    EXPECT_FALSE(path_exists(path));
    std::lock_guard lock(failures_mutex);
    // Two commits to the broken log give one report, not one for each lost record. It says "before
    // seq 1" because the very first record already failed.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].starts_with("session-persistence: ")) << failures[0];
    EXPECT_NE(failures[0].find("the log of session broken stops before seq 1"), std::string::npos) << failures[0];
}

TEST_F(JsonlRowInTree, WithdrawingTheRowDrainsWhatIsQueuedAndWithdrawsTheStore) {
    AgentRef agent = persisted("w");
    // Commits 300 records without waiting for the writer, so that the teardown is likely to find
    // some of them still queued.
    for (std::uint64_t turn = 1; turn <= 300; ++turn) commit(agent, rev::TurnStart{turn});
    plexus::fiber::tear_down(app.core->fibers, row_fiber.fiber());
    // The service must be gone as soon as the teardown returns. `file_of` still works below
    // because the fixture holds its own pointer to the store.
    EXPECT_EQ(service::lookup_session_persistence(root.core(), root.realm()), nullptr);
    // Turn 300 was committed last, so its arrival means the queue has drained; the count then
    // shows that none of the 300 records was lost or written twice.
    const std::string text = wait_for("w", "\"turn\":300}");
    EXPECT_EQ(count_of(text, "turn_start"), 300u);
}

TEST_F(JsonlRowInTree, TheRowDescribesTheProjectFolderAndTheAskingSession) {
    const std::vector<std::string> knobs = operations::collect(root, DescriptionKind::Knob);
    // No session "x" exists; its log location is asked for only to learn the project's folder.
    const std::string folder = file_of("x").parent_path().string();
    // Looks for one exact text among those collected, so knobs described by other rows don't
    // disturb the check.
    EXPECT_NE(std::find(knobs.begin(), knobs.end(),
                        "SESSION EVENT LOG. Every committed fact of a session is appended to `" + folder +
                            "/<session-id>.jsonl`, one directory per project — this one is this project's."),
              knobs.end());

    AgentSpec spec;
    spec.session_id = "child";
    spec.parent_session_id = "main";
    spec.working_dir = tree.dir("work");
    spec.persist = true;
    AgentRef child = create(std::move(spec));
    ASSERT_TRUE(child);
    const std::vector<std::string> about = operations::collect(child->context(), DescriptionKind::Session);
    // The creation time is a clock reading, so the expected text takes it from the session itself.
    const std::string created = std::to_string(child->session()->metadata().created_at);
    // The spec names a parent but no inherited count, so the line reports the fork with 0 events.
    EXPECT_NE(std::find(about.begin(), about.end(),
                        "event log: " + file_of("child").string() + "\n  started at: " + created +
                            " (unix ms, as the log recorded it)\n  working directory: " + (tree / "work").string() +
                            "\n  forked from: main (the first 0 events are inherited)"),
              about.end());

    AgentSpec unkept;
    unkept.session_id = "unkept";
    AgentRef other = create(std::move(unkept));
    // Other session descriptions are allowed here; what must not appear for an unpersisted agent
    // is one that starts with "event log: ".
    for (const std::string& text : operations::collect(other->context(), DescriptionKind::Session))
        EXPECT_FALSE(text.starts_with("event log: ")) << text;
}

}  // namespace
}  // namespace quorvel::harness::session_log
