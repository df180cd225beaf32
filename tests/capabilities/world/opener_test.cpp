// The local opener: xdg-open gets the target as one argument, paths made absolute, and its
// failures come back as errors.
#include "capabilities/world/opener.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/async/runtime.hpp"
#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::world {
namespace {

namespace fs = std::filesystem;

class LocalOpenerTest : public ::testing::Test {
protected:
    testing::TempTree tree;
    async::Runtime runtime;

    // An xdg-open that writes each argument on a line of its own to `args` and exits with `status`.
    LocalOpener opener_with_stub(int status) {
        const fs::path bin = tree.dir("bin");
        // Each run overwrites "args", so only the latest call is seen. The quoted "$@" keeps an
        // argument with spaces on one line, so a target split in two would show up as two lines.
        const fs::path stub = tree.file("bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                            (tree / "args").string() + "'\nexit " +
                                                            std::to_string(status) + "\n");
        ::chmod(stub.c_str(), 0755);
        // The stub's directory comes first, ahead of any xdg-open installed on the machine.
        return LocalOpener(EnvSnapshot::from_map({{"PATH", bin.string() + ":/usr/bin:/bin"}}));
    }
    std::string received() { return tree.read("args"); }
    Result<void> open(const LocalOpener& opener, std::string target) {
        return runtime.block_on(opener.open(std::move(target)));
    }
};

TEST_F(LocalOpenerTest, TargetsReachXdgOpenAsOneArgumentEach) {
    const LocalOpener opener = opener_with_stub(0);
    struct Case {
        std::string target;
        std::string argument;
    };
    const std::string cwd = fs::current_path().string();
    // The "$(id)" and "; rm" rows would change if a shell saw them. "-rf notes.md" becomes
    // absolute and so cannot be taken for an option. In "C:notes.txt" the single letter before the
    // colon is not treated as a URL scheme.
    const std::vector<Case> cases{
        {"https://example.test/?q=a b&x=$(id)", "https://example.test/?q=a b&x=$(id)"},
        {"mailto:someone@example.test", "mailto:someone@example.test"},
        {"/tmp/report; rm -rf ~.html", "/tmp/report; rm -rf ~.html"},
        {"-rf notes.md", cwd + "/-rf notes.md"},
        {"docs/../a.md", cwd + "/a.md"},
        {"C:notes.txt", cwd + "/C:notes.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto opened = open(opener, c.target);
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(received(), c.argument + "\n");
    }
}

TEST_F(LocalOpenerTest, FailuresAreReportedWithTheTarget) {
    auto failed = open(opener_with_stub(4), "https://example.test/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "opening https://example.test/: xdg-open failed with exit code 4");

    // "empty" is never created and is the only PATH entry, so the lookup fails even where xdg-open
    // is installed.
    const LocalOpener nowhere(EnvSnapshot::from_map({{"PATH", (tree / "empty").string()}}));
    auto missing = open(nowhere, "https://example.test/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "opening https://example.test/: failed to spawn xdg-open: not found on PATH");
    EXPECT_FALSE(open(nowhere, ""));
}

}  // namespace
}  // namespace quorvel::capabilities::world
