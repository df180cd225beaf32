// The early scan for a `completion` subcommand.
#include "cli/early_scan.hpp"

#include <gtest/gtest.h>

namespace quorvel::cli {
namespace {

// Runs early_scan_finds_completion over two tables of argument vectors, one where it must return
// true and one where it must return false. The hits put completion behind known flags and behind
// valued options in both the separate and the = form; the misses put it behind something that ends
// the scan, or leave it out.
TEST(EarlyScan, FindsCompletionPastKnownRootOptions) {
    const std::vector<std::vector<std::string>> hits = {
        {"completion"},
        {"completion", "bash"},
        {"completion", "cmd"},
        {"--model", "m", "--dir", ".", "completion", "zsh"},
        {"--model=m", "completion", "fish"},
        {"-c", "-y", "completion", "powershell"},
        {"-v", "--verbose", "--dev", "--no-telemetry", "--dangerously-skip-permissions", "--continue", "completion"},
        {"-C", "x", "-p", "y", "--prompt", "z", "--prompt-file", "f", "--seed-config", "s", "--config", "c",
         "--lang", "l", "--provider", "p", "completion"},
        {"--provider=a", "--lang=b", "--config=c", "--seed-config=d", "--dir=e", "--prompt=f", "--prompt-file=g",
         "completion"},
        // The value of a valued option is passed over whatever it looks like.
        {"--model", "--", "completion"},
    };
    for (const auto& args : hits) {
        EXPECT_TRUE(early_scan_finds_completion(args)) << ::testing::PrintToString(args);
    }
}

// {"--model", "completion"} misses because the word is used up as the option's value, -cy because
// a cluster is not taken as -c and -y, and "Completion" because the match is exact.
TEST(EarlyScan, StopsWithoutAFastPath) {
    const std::vector<std::vector<std::string>> misses = {
        {},
        {"--", "completion", "bash"},
        {"--model", "completion"},
        {"--tui", "completion", "bash"},
        {"-cy", "completion"},
        {"--model"},
        {"login", "completion"},
        {"Completion"},
        {"completions"},
        {"--dev", "\xff", "completion"},
        {"-"},
    };
    for (const auto& args : misses) {
        EXPECT_FALSE(early_scan_finds_completion(args)) << ::testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace quorvel::cli
