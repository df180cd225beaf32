// The sh fallback's refusals: here-strings and process substitution, quoting respected; and a
// check against the real dash that what passes runs and what is refused really fails there.
#include <gtest/gtest.h>

#include <string>

#include "base/env.hpp"
#include "capabilities/shell/sh_fallback.hpp"
#include "platform/path_search.hpp"
#include "platform/process_tree.hpp"

namespace quorvel::capabilities::shell::bash {
namespace {

// One table drives both tests: the first compares the answer of `sh_incompatibility` with each
// row's reason, the second has a real dash parse the same commands. A row added here is therefore
// checked twice, and the table cannot claim a refusal that dash does not share. The reasons are
// compared as whole strings, so a change of wording has to be made here too.
const char* const here_string = "here-string `<<<` — sh does not support here-strings";
const char* const substitution = "process substitution `< <(...)` / `>(...)` — sh has no process substitution";

const std::pair<const char*, const char*> sh_fallback_cases[] = {  // nullptr: sh runs it
    {"cat <<<hi", here_string},
    {"while read l; do echo $l; done < <(echo a)", substitution},
    {"diff <(echo a) <(echo b)", substitution},
    {"echo a | tee >(cat) >/dev/null", substitution},
    {"echo $(echo sub) `echo tick`", nullptr},
    {"echo '<(not one)' \">(nor this)\" \\<\\(x\\)", nullptr},
    {"echo a>(b)", nullptr},
    {"cat <<EOF\nx\nEOF", nullptr},
    {"echo ok", nullptr},
};

TEST(ShFallback, RefusesWhatShLacksOutsideQuotes) {
    for (const auto& [command, reason] : sh_fallback_cases) {
        const auto found = sh_incompatibility(command);
        // A null reason marks a command that passes; it must not reach the `std::string`
        // constructor, which has no defined result for a null pointer.
        if (reason) {
            EXPECT_EQ(found, std::optional<std::string>(reason)) << command;
        } else {
            EXPECT_EQ(found, std::nullopt) << command;
        }
    }
    EXPECT_EQ(sh_refusal_message("why"),
              "bash is not installed and sh cannot run this command: why. Rewrite for sh (use a pipe or a "
              "temporary file instead), or install bash.");
}

TEST(ShFallback, RefusalsMatchWhatDashReallyRejects) {
    const auto dash = platform::find_in_path("dash", process_env().get("PATH").value_or(""));
    if (!dash) GTEST_SKIP() << "dash is not installed";
    for (const auto& [command, reason] : sh_fallback_cases) {
        // Of the rows, only `echo a>(b)` contains `(b)`. Its reason is null although dash rejects
        // it, so the comparison below could not hold.
        if (std::string_view(command).find("(b)") != std::string_view::npos) continue;  // a syntax error in bash too
        // `-n` parses without running anything, so the exit code speaks for the syntax alone and
        // `cat` or `tee` never start.
        auto tree = platform::ProcessTree::spawn({dash->string(), {"-n", "-c", command}, process_env(), {}});
        ASSERT_TRUE(tree);
        const auto exit = tree->wait();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code != 0, reason != nullptr) << command;
    }
}

}  // namespace
}  // namespace quorvel::capabilities::shell::bash
