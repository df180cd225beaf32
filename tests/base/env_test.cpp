// Tests for the environment snapshot and child environments.
#include "base/env.hpp"

#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(EnvSnapshot, LooksUpAndAppliesOverrides) {
    const EnvSnapshot base = EnvSnapshot::from_map({{"HOME", "/home/u"}, {"PATH", "/bin"}, {"EMPTY", ""}});
    EXPECT_EQ(base.get("HOME"), "/home/u");
    // A variable set to nothing is still present: get returns an empty value here but no value for
    // an unknown name. Names are case-sensitive.
    EXPECT_EQ(base.get("EMPTY"), "");
    EXPECT_TRUE(base.contains("EMPTY"));
    EXPECT_FALSE(base.get("home"));

    // An override with a value sets or replaces, and nullopt removes. Removing a name that is not
    // there does nothing.
    const EnvSnapshot child = base.with({{"PATH", "/usr/bin:/bin"}, {"HOME", std::nullopt}, {"NEW", "1"},
                                         {"ABSENT", std::nullopt}});
    // Entries come out sorted by name, whatever order the overrides had.
    EXPECT_EQ(child.entries(), (std::vector<std::string>{"EMPTY=", "NEW=1", "PATH=/usr/bin:/bin"}));
    // The original is unchanged.
    EXPECT_EQ(base.get("HOME"), "/home/u");
    EXPECT_EQ(base.get("PATH"), "/bin");
}

TEST(EnvSnapshot, CapturesTheProcessEnvironment) {
    const char* path = std::getenv("PATH");
    const EnvSnapshot& env = process_env();
    EXPECT_EQ(&env, &process_env());
    // PATH may be unset, and a string_view must not be built from a null pointer.
    if (path) {
        EXPECT_EQ(env.get("PATH"), std::string_view(path));
    }
    // This holds as long as no variable was added or removed since the process snapshot was taken.
    EXPECT_EQ(env.vars().size(), EnvSnapshot::capture().vars().size());
}

TEST(EnvSnapshot, ASnapshotIsTakenOnlyWhenAskedForAndRefusedBefore) {
    // This style starts the test binary afresh for the death test, which avoids forking a process
    // that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EnvCell cell;
    EXPECT_FALSE(cell.captured());
    // The call dies in a child process, so the cell in this one stays uncaptured for the steps
    // below.
    EXPECT_DEATH((void)cell.get(), "read before the start captured it");
    ::setenv("QUORVEL_ENV_CELL_PROBE", "set before the capture", 1);
    const EnvSnapshot& taken = cell.capture();
    ::unsetenv("QUORVEL_ENV_CELL_PROBE");
    EXPECT_TRUE(cell.captured());
    EXPECT_EQ(&cell.get(), &taken);
    // The variable is gone from the real environment by now, so the value can only come from the
    // snapshot.
    EXPECT_EQ(cell.get().get("QUORVEL_ENV_CELL_PROBE"), "set before the capture");
    // A second capture changes nothing.
    EXPECT_EQ(&cell.capture(), &taken);
    EXPECT_EQ(cell.get().get("QUORVEL_ENV_CELL_PROBE"), "set before the capture");
}

TEST(EnvSnapshot, ChildSeesExactlyTheBuiltEnvironment) {
    // The second value contains an equals sign, so only the first one in an entry may separate
    // name from value.
    const EnvSnapshot env = EnvSnapshot::from_map({{"ONLY", "this value"}, {"WITH_EQ", "a=b"}});
    const EnvBlock block(env);
    ASSERT_EQ(block.size(), 2u);
    // The array must end in a null pointer right after its two entries, as posix_spawn expects.
    EXPECT_EQ(block.envp()[2], nullptr);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char arg0[] = "env";
    char* argv[] = {arg0, nullptr};
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, "/usr/bin/env", &actions, nullptr, argv, block.envp());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(rc, 0);
    std::string text;
    char buffer[256];
    // Reads until end of file, which arrives only because the parent closed its own write end
    // after the spawn.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(text, "ONLY=this value\nWITH_EQ=a=b\n");
}

}  // namespace
}  // namespace quorvel
