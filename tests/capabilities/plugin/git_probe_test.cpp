// The git probe with a fake PATH: git found there, a broken git passed over for a fallback, none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/env.hpp"
#include "capabilities/plugin/git_probe.hpp"
#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::plugin {
namespace {

TEST(ProbeGitExecutable, PrefersGitOnPathThenTheFirstWorkingFallback) {
    testing::TempTree tree;
    auto script = [&](const std::string& rel, const std::string& body) {
        const auto path = tree.file(rel, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    };
    script("good/git", "echo git version 2.99");
    script("broken/git", "echo 'not really' >&2; exit 1");
    const std::string broken_fallback = script("fallback/broken-git", "exit 3");
    const std::string good_fallback = script("fallback/git", "echo git version 2.98");
    const std::string_view fallbacks[] = {"/nonexistent/git", broken_fallback, good_fallback};
    auto env_with_path = [](const std::string& path) { return EnvSnapshot::from_map({{"PATH", path}}); };

    EXPECT_EQ(probe_git_executable_in(env_with_path((tree / "good").string()), fallbacks).value(), "git");
    EXPECT_EQ(probe_git_executable_in(env_with_path((tree / "broken").string()), fallbacks).value(), good_fallback);
    EXPECT_EQ(probe_git_executable_in(env_with_path("relative:" + (tree / "empty").string()), fallbacks).value(),
              good_fallback);

    const auto none = probe_git_executable_in(env_with_path((tree / "broken").string()),
                                              std::span<const std::string_view>(fallbacks, 2));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "git is not installed or not on PATH. Quorvel requires git to manage plugin marketplaces. Please "
              "install git (e.g. `xcode-select --install` on macOS, `sudo apt install git` on Ubuntu) and "
              "restart Quorvel.");
}

}  // namespace
}  // namespace quorvel::capabilities::plugin
