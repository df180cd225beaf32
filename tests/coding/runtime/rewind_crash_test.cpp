// Rewinds killed with SIGKILL at their riskiest moments and at seeded random ones: a child process
// (this test binary, filtered to the child entry) runs the rewind and kills itself when its crash
// hook fires; a fresh runtime on the session then finds the tree, the conversation and the ledger
// all as before or all as after, no journal left, and rewinds again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "base/crash_point.hpp"
#include "capabilities/session/rewind_state.hpp"
#include "coding/runtime/rewind_session_fixture.hpp"
#include "coding/runtime/runtime_handle.hpp"
#include "platform/proc_walk.hpp"

extern char** environ;

namespace quorvel::coding::runtime {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::RewindSession;
using quorvel::testing::write_text;

constexpr const char* kChildSwitch = "QUORVEL_REWIND_CRASH_CHILD";

// ---- the child ----

std::string crash_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string crash_wanted_point;
std::uint64_t crash_wanted_count = 0;

// Power lost, or the whole machine's processes killed: the git programs the child started die
// with it, whatever they were writing (they run in sessions of their own, so a signal to the
// child's group would miss them; every store git carries the store's marker).
void kill_store_gits(const fs::path& git_dir) {
    for (const platform::ProcessEntry& entry : platform::read_process_table("QUORVEL_REWIND_STORE=" + git_dir.string()))
        if (entry.marked) ::kill(entry.pid, SIGKILL);
}

void kill_at_crash_point(std::string_view name, std::uint64_t count) {
    if (name == crash_wanted_point && count >= crash_wanted_count) ::kill(::getpid(), SIGKILL);
}

TEST(RewindCrashChild, Run) {
    if (crash_env(kChildSwitch).empty()) GTEST_SKIP() << "runs only as the crash suite's child";
    const fs::path scratch = crash_env("QUORVEL_REWIND_CRASH_DIR");
    crash_wanted_point = crash_env("QUORVEL_REWIND_CRASH_POINT");
    crash_wanted_count = std::strtoull(crash_env("QUORVEL_REWIND_CRASH_COUNT").c_str(), nullptr, 10);
    const std::uint64_t delay_us = std::strtoull(crash_env("QUORVEL_REWIND_CRASH_DELAY_US").c_str(), nullptr, 10);
    const std::string mode = crash_env("QUORVEL_REWIND_CRASH_MODE");
    RewindSession session(scratch, 0, crash_env("QUORVEL_REWIND_CRASH_SESSION"));
    session.start_runtime();
    if (!crash_wanted_point.empty()) crash_point::install(kill_at_crash_point);
    const auto started = std::chrono::steady_clock::now();
    if (delay_us > 0) {
        fs::path store_git_dir;
        if (!crash_env("QUORVEL_REWIND_CRASH_WITH_GIT").empty()) {
            auto state = session.store()->state();
            std::lock_guard lock(state->mutex);
            if (state->state.store) store_git_dir = state->state.store->git_dir();
        }
        std::thread([delay_us, store_git_dir] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            if (!store_git_dir.empty()) kill_store_gits(store_git_dir);
            ::kill(::getpid(), SIGKILL);
        }).detach();
    }
    bool succeeded = false;
    if (mode == "undo") {
        succeeded = session.run(session.runtime().handle->undo(std::nullopt)).has_value();
    } else {
        succeeded = session.run(session.runtime().handle->rewind_to_turn(2, mode == "code")).has_value();
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::ofstream(scratch / "child-took-us") << took.count();
    std::_Exit(succeeded ? 0 : 4);
}

// ---- the parent ----

// Turn 1 edits `n/10` files, turn 2 adds `n/5` and edits `n/10` more, turn 3 deletes `n/5` of the
// original ones: the rewind to turn 2 restores about 3n/5 files.
struct CrashWorld {
    fs::path scratch;
    std::string id;
    std::vector<std::string> trees;  // before turn 1, 2, 3, after turn 3
    std::vector<std::string> prompts;
};

CrashWorld make_crash_world(const fs::path& scratch, std::size_t files) {
    CrashWorld world{scratch, {}, {}, {"edit many", "add many", "delete many"}};
    RewindSession session(scratch, files);
    world.id = session.id();
    world.trees.push_back(session.tree_id());
    session.turn(1, world.prompts[0], [files](const fs::path& w) {
        for (std::size_t i = 0; i < files / 10; ++i) write_text(w / "src" / ("f" + std::to_string(i) + ".txt"), "turn 1\n");
    });
    world.trees.push_back(session.tree_id());
    session.turn(2, world.prompts[1], [files](const fs::path& w) {
        for (std::size_t i = 0; i < files / 5; ++i) write_text(w / "new" / ("n" + std::to_string(i) + ".txt"), "turn 2\n");
        for (std::size_t i = files / 10; i < files / 5; ++i)
            write_text(w / "src" / ("f" + std::to_string(i) + ".txt"), "turn 2\n");
    });
    world.trees.push_back(session.tree_id());
    session.turn(3, world.prompts[2], [files](const fs::path& w) {
        for (std::size_t i = files / 2; i < files / 2 + files / 5; ++i) fs::remove(w / "src" / ("f" + std::to_string(i) + ".txt"));
    });
    world.trees.push_back(session.tree_id());
    session.close();
    return world;
}

// Waits until no process still names the scratch folder on its command line (git runs the killed
// child started finish on their own).
void wait_for_orphans(const fs::path& scratch) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        bool found = false;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid())) continue;
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmdline.find(scratch.string()) != std::string::npos) found = true;
        }
        if (!found || std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct ChildRun {
    bool killed = false;
    int exit_code = -1;
};

ChildRun run_crash_child(const CrashWorld& world, const std::string& mode, const std::string& point,
                         std::uint64_t count, std::uint64_t delay_us, bool with_git = false) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.push_back(std::string(kChildSwitch) + "=1");
    vars.push_back("QUORVEL_REWIND_CRASH_DIR=" + world.scratch.string());
    vars.push_back("QUORVEL_REWIND_CRASH_SESSION=" + world.id);
    vars.push_back("QUORVEL_REWIND_CRASH_MODE=" + mode);
    vars.push_back("QUORVEL_REWIND_CRASH_POINT=" + point);
    vars.push_back("QUORVEL_REWIND_CRASH_COUNT=" + std::to_string(count));
    vars.push_back("QUORVEL_REWIND_CRASH_DELAY_US=" + std::to_string(delay_us));
    if (with_git) vars.push_back("QUORVEL_REWIND_CRASH_WITH_GIT=1");
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=RewindCrashChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ChildRun run;
    if (spawned != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    wait_for_orphans(world.scratch);
    return run;
}

// The session as a fresh runtime finds it: whole before, or whole after, the rewind to turn 2
// ("code", "conversation") or the undo of the last prompt ("undo").
void expect_old_or_new(const CrashWorld& world, const std::string& mode, const std::string& label) {
    RewindSession fresh(world.scratch, 0, world.id);
    const std::string tree = fresh.tree_id();
    const std::vector<std::string> prompts = fresh.user_prompts();
    const std::vector<std::uint64_t> ledger = fresh.ledger_turns();
    const std::vector<std::uint64_t> all_points{1, 2, 3};
    const bool old_state = tree == world.trees[3] && prompts == world.prompts && ledger == all_points;
    bool new_state = false;
    if (mode == "undo") {
        const std::vector<std::string> two(world.prompts.begin(), world.prompts.begin() + 2);
        new_state = tree == world.trees[3] && prompts == two && ledger == all_points;
    } else {
        const std::vector<std::string> new_prompts =
            mode == "code" ? world.prompts : std::vector<std::string>{world.prompts[0]};
        new_state = tree == world.trees[1] && prompts == new_prompts && ledger == std::vector<std::uint64_t>{1};
    }
    EXPECT_TRUE(old_state || new_state) << label << ": tree " << tree << " (old " << world.trees[3] << ", new "
                                        << world.trees[1] << "), " << prompts.size() << " prompts, "
                                        << ledger.size() << " points";
    EXPECT_FALSE(fresh.journal_on_disk()) << label;
    // The next rewind works from wherever the kill left the session.
    fresh.start_runtime();
    const std::uint64_t turn = new_state && mode != "undo" ? 1 : 2;
    auto again = fresh.run(fresh.runtime().handle->rewind_to_turn(turn, /*code_only=*/true));
    EXPECT_TRUE(again) << label << ": " << again.error().display();
    EXPECT_EQ(fresh.tree_id(), world.trees[turn - 1]) << label;
    fresh.close();
}

// A world built once and copied back into place before every kill (the store's paths are absolute).
class CrashBench {
public:
    CrashBench(const std::string& name, std::size_t files)
        : place_(fs::temp_directory_path() / ("quorvel-crash-" + name + "-" + std::to_string(::getpid()))),
          copy_(place_.string() + ".template") {
        fs::remove_all(place_);
        fs::remove_all(copy_);
        world_ = make_crash_world(place_, files);
        fs::copy(place_, copy_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    ~CrashBench() {
        std::error_code ec;
        fs::remove_all(place_, ec);
        fs::remove_all(copy_, ec);
    }
    const CrashWorld& fresh_world() {
        fs::remove_all(place_);
        fs::copy(copy_, place_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return world_;
    }

private:
    fs::path place_;
    fs::path copy_;
    CrashWorld world_;
};

TEST(RewindCrash, KilledAtEachStepOfARewindOrUndoOnATwoThousandFileTree) {
    CrashBench bench("steps", 2000);
    struct Case {
        const char* mode;
        const char* point;
        std::uint64_t count;
    };
    // 2,000 files: 600 restored by one checkout, then the 400 added since removed one by one.
    const Case cases[] = {
        {"code", "rewind.journal_written", 0},
        {"code", "rewind.restored", 1},
        {"code", "rewind.restored", 800},
        {"code", "rewind.ledger_applied", 0},
        {"code", "rewind.journal_committed", 0},
        {"conversation", "rewind.ledger_applied", 0},
        {"conversation", "session.events_appended", 0},
        {"conversation", "rewind.conversation_committed", 0},
        {"conversation", "rewind.journal_committed", 0},
        {"undo", "session.events_appended", 0},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.mode) + " " + c.point + " " + std::to_string(c.count);
        SCOPED_TRACE(label);
        const CrashWorld& world = bench.fresh_world();
        const ChildRun run = run_crash_child(world, c.mode, c.point, c.count, 0);
        EXPECT_TRUE(run.killed) << "exit " << run.exit_code;
        expect_old_or_new(world, c.mode, label);
    }
}

TEST(RewindCrash, KilledAtSeededRandomMoments) {
    // A smaller tree than the step-by-step suite, so twenty kills stay quick.
    CrashBench bench("random", 300);
    const CrashWorld& calibration = bench.fresh_world();
    const ChildRun whole = run_crash_child(calibration, "code", "", 0, 0);
    ASSERT_EQ(whole.exit_code, 0) << "an uninterrupted rewind succeeds";
    std::uint64_t took_us = 0;
    std::ifstream(calibration.scratch / "child-took-us") >> took_us;
    ASSERT_GT(took_us, 0u);
    std::mt19937_64 random(20261218);
    std::uniform_int_distribution<std::uint64_t> moment(1, took_us + took_us / 5);
    for (int kill = 0; kill < 20; ++kill) {
        // Alternately a rewind of the files alone and one of the conversation with them.
        const std::string mode = kill % 2 == 0 ? "code" : "conversation";
        const std::uint64_t delay = moment(random);
        const std::string label = mode + " kill " + std::to_string(kill) + " at " + std::to_string(delay) + " us";
        SCOPED_TRACE(label);
        const CrashWorld& world = bench.fresh_world();
        (void)run_crash_child(world, mode, "", 0, delay);
        expect_old_or_new(world, mode, label);
    }
}

// The git programs die with the child: a store git cut off mid-write leaves its lock files in the
// store and files half written in the tree, and the next start still finds all old or all new.
TEST(RewindCrash, KilledTogetherWithItsGitAtSeededRandomMoments) {
    CrashBench bench("with-git", 300);
    const CrashWorld& calibration = bench.fresh_world();
    const ChildRun whole = run_crash_child(calibration, "code", "", 0, 0);
    ASSERT_EQ(whole.exit_code, 0) << "an uninterrupted rewind succeeds";
    std::uint64_t took_us = 0;
    std::ifstream(calibration.scratch / "child-took-us") >> took_us;
    ASSERT_GT(took_us, 0u);
    std::mt19937_64 random(20261219);
    std::uniform_int_distribution<std::uint64_t> moment(1, took_us);
    int left_locks = 0;
    for (int kill = 0; kill < 12; ++kill) {
        const std::string mode = kill % 2 == 0 ? "code" : "conversation";
        const std::uint64_t delay = moment(random);
        const std::string label = mode + " kill " + std::to_string(kill) + " at " + std::to_string(delay) + " us";
        SCOPED_TRACE(label);
        const CrashWorld& world = bench.fresh_world();
        (void)run_crash_child(world, mode, "", 0, delay, /*with_git=*/true);
        std::error_code ec;
        for (fs::recursive_directory_iterator it(world.scratch / "data" / "rewind", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().extension() == ".lock" && it->path().filename() != "operation.lock") {
                ++left_locks;
                break;
            }
        expect_old_or_new(world, mode, label);
    }
    std::cout << "[ info ] " << left_locks << " of 12 kills left git lock files in the store\n";
}

}  // namespace
}  // namespace quorvel::coding::runtime
