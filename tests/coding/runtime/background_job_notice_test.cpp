// The job id read back from a shell start's answer, the output tail and the notice text.
#include "coding/runtime/background_job_notice.hpp"

#include <gtest/gtest.h>

#include "capabilities/tools/background_job_tools.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::coding::runtime::background_job {
namespace {

// Checks three text functions for background jobs: id_from_result recovers the job id from the
// answer to a shell start, output_tail cuts captured output to its last characters, and
// completion_notice builds the message sent when a job ends. The parser is run on hand-written
// strings and then on what started_text and job_limit_text return, so a change of wording on the
// producing side shows up here. The tests share no state and start no job.
TEST(BackgroundJobNotice, ReadsTheIdBetweenThePrefixAndTheMarker) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> id;
    };
    // The id runs from the end of the prefix to the first marker, so the dot in a.b belongs to the
    // id and the repeated marker is ignored. Whitespace inside the id, Unicode spaces included,
    // makes the whole answer unusable; nothing is trimmed or cut short.
    const std::vector<Case> cases = {
        {"answer with notifications",
         "Started background job bg-7. Collect output with bash_poll {\"job_id\":\"bg-7\",\"wait_ms\":60000} after the "
         "requested host completion notification.",
         "bg-7"},
        {"answer without notifications",
         "Started background job bg-12. Collect output with bash_poll {\"job_id\":\"bg-12\"} (repeat while running).",
         "bg-12"},
        {"the first marker ends the id", "Started background job a.b. Collect output with bash_poll. Collect output "
                                         "with bash_poll",
         "a.b"},
        {"a space inside", "Started background job bg 7. Collect output with bash_poll", std::nullopt},
        {"a tab inside", "Started background job bg\t7. Collect output with bash_poll", std::nullopt},
        {"a no-break space inside", "Started background job bg\u00a07. Collect output with bash_poll", std::nullopt},
        {"an ideographic space inside", "Started background job bg\u30007. Collect output with bash_poll",
         std::nullopt},
        {"empty id", "Started background job . Collect output with bash_poll", std::nullopt},
        {"no marker", "Started background job bg-7.", std::nullopt},
        {"no prefix", "Job bg-7. Collect output with bash_poll", std::nullopt},
        {"prefix not at the start", " Started background job bg-7. Collect output with bash_poll", std::nullopt},
        {"an error text", "bash_start: too many background jobs (limit 64)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(id_from_result(c.text), c.id) << c.name;
    }
}

TEST(BackgroundJobNotice, ReadsTheIdOfBothRealStartAnswers) {
    namespace jobs = capabilities::tools::background_jobs;
    for (const bool notify : {true, false}) {
        EXPECT_EQ(id_from_result(jobs::started_text("bg-41", notify)), "bg-41") << notify;
        EXPECT_EQ(id_from_result(jobs::job_limit_text("no-such-session")), std::nullopt);
    }
}

TEST(BackgroundJobNotice, TailKeepsTheLastCharactersWhole) {
    std::string text;
    for (int i = 0; i < 2500; ++i) text += i % 2 ? "é" : "a";  // 5000 bytes in 2500 characters
    for (int i = 0; i < 2500; ++i) text += static_cast<char>('a' + i % 26);
    const std::string_view tail = output_tail(text);
    // The last 2500 characters are ASCII, so the default limit of 2000 characters equals 2000
    // bytes here and a byte-wise substr gives the expected tail.
    EXPECT_EQ(tail, std::string_view(text).substr(text.size() - 2000));

    // The limit counts characters, not bytes: 5 keeps two y and three euro signs, which is 11
    // bytes. Cutting at 5 bytes would split the middle euro sign.
    const std::string mixed = "x" + std::string(10, 'y') + "€€€";
    EXPECT_EQ(output_tail(mixed, 5), "yy€€€");
    EXPECT_EQ(output_tail(mixed, 100), mixed);
    EXPECT_EQ(output_tail("", 5), "");
}

TEST(BackgroundJobNotice, NoticeSaysTheCodeTheKillAndTheTail) {
    // The tail is inserted unchanged between two line breaks, so "done\n" leaves a blank line
    // before the hint, just as empty output does.
    EXPECT_EQ(completion_notice("bg-3", 0, false, "done\n"),
              "Background job bg-3 has finished (exit code: Some(0), killed: false). Captured output tail (up to 2000 "
              "characters):\ndone\n\nUse bash_poll with job_id bg-3 to collect remaining output. This is a process "
              "completion notification, not proof that the task succeeded.");
    EXPECT_EQ(completion_notice("bg-4", std::nullopt, true, ""),
              "Background job bg-4 has finished (exit code: None, killed: true). Captured output tail (up to 2000 "
              "characters):\n\nUse bash_poll with job_id bg-4 to collect remaining output. This is a process "
              "completion notification, not proof that the task succeeded.");
    // A negative code is still a code and prints as Some(-1); None is kept for a job that has no
    // exit code.
    EXPECT_NE(completion_notice("bg-5", -1, false, "").find("(exit code: Some(-1), killed: false)"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::coding::runtime::background_job
