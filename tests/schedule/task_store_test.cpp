// Task rules and task files: identifiers, validation, loading and revision-checked saving.
#include "schedule/task_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "../base/temp_dir.hpp"
#include "schedule/task_json.hpp"
#include "schedule/task_rules.hpp"

namespace quorvel::schedule {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_plain;

// Checks the task rules and the file store, starting from one valid daily task that the tests
// change one aspect at a time. valid_id and validate_task are tested as pure functions first;
// save_task and load_task then run against temporary folders, where a task lives in `<id>.json`.
// Saving takes an expected revision: none means create, and a value must match the stored file.
// The last tests cover text that JSON cannot hold, unreadable files, and reading the output with
// other programs.
ScheduleTask good_task(std::string id = "nightly") {
    ScheduleTask t;
    t.id = std::move(id);
    t.title = "Nightly";
    t.prompt = "Run the tests";
    t.cwd = "/srv/project";
    t.schedule = Daily{"9:05"};
    return t;
}

TEST(TaskRules, Identifiers) {
    // Reserved device names are compared without regard to case and only up to the first dot, so
    // `con.json` and `Aux.backup` are refused while `console` is fine. The numbered ports are
    // reserved for a single digit from 1, which lets COM0 and COM10 through. A leading dot is
    // allowed, but two dots in a row are not.
    for (std::string_view id : {"a", ".x", "a.b.c", "COM0", "COM10", "console", "task_1-2"}) {
        EXPECT_TRUE(valid_id(id)) << id;
    }
    for (std::string_view id : {"", "con", "con.json", "Aux.backup", "com7", "LPT1.x", "nul", "a..b", "../x", "a/b",
                                "a b", "é", "a\\b"}) {
        EXPECT_FALSE(valid_id(id)) << id;
    }
    EXPECT_TRUE(valid_id(std::string(128, 'a')));
    EXPECT_FALSE(valid_id(std::string(129, 'a')));
}

TEST(TaskRules, Validation) {
    // Applies one change to a fresh valid task and returns the verdict, where nullopt means
    // accepted. No change leaks into the next case.
    auto with = [](auto change) {
        ScheduleTask t = good_task();
        change(t);
        return validate_task(t);
    };
    using T = ScheduleTask&;
    // 120 two-byte letters make 240 bytes, so this title passes only if the limit counts
    // characters; one more letter makes 121 and fails. The prompt limit counts bytes instead, with
    // 65536 accepted and 65537 refused.
    std::string title120;
    for (int i = 0; i < 120; ++i) title120 += "é";
    // The pairs also fix which message wins. Hour and minute are parsed as unsigned 32-bit numbers
    // that may carry a plus sign, so `+7:+5` is valid, `-1:00` has an invalid digit, and
    // 4294967296 overflows before the range check is reached. Weekday 8 with time 25:00 reports
    // the time, so the time is checked before the weekday.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {with([](T) {}), std::nullopt},
        {with([&](T t) { t.title = title120; }), std::nullopt},
        {with([&](T t) { t.title = title120 + "a"; }), "title must contain 1–120 characters"},
        {with([](T t) { t.title = "  \t"; }), "title must contain 1–120 characters"},
        {with([](T t) { t.prompt = std::string(65536, 'p'); }), std::nullopt},
        {with([](T t) { t.prompt = std::string(65537, 'p'); }), "instruction must contain 1–65536 bytes"},
        {with([](T t) { t.prompt = " \n "; }), "instruction must contain 1–65536 bytes"},
        {with([](T t) { t.cwd = "relative/dir"; }), "working directory must be absolute"},
        {with([](T t) { t.permission_mode = "build"; }), "invalid permission mode"},
        {with([](T t) { t.notify = "loud"; }), "invalid notification level"},
        {with([](T t) { t.schedule = Daily{"23:59"}; }), std::nullopt},
        {with([](T t) { t.schedule = Daily{"+7:+5"}; }), std::nullopt},
        {with([](T t) { t.schedule = Daily{"24:00"}; }), "time must be between 00:00 and 23:59"},
        {with([](T t) { t.schedule = Daily{"12:60"}; }), "time must be between 00:00 and 23:59"},
        {with([](T t) { t.schedule = Daily{"-1:00"}; }), "invalid digit found in string"},
        {with([](T t) { t.schedule = Daily{"12:00:00"}; }), "invalid digit found in string"},
        {with([](T t) { t.schedule = Daily{" 9:00"}; }), "invalid digit found in string"},
        {with([](T t) { t.schedule = Daily{"0900"}; }), "expected HH:MM"},
        {with([](T t) { t.schedule = Daily{"+:00"}; }), "cannot parse integer from empty string"},
        {with([](T t) { t.schedule = Daily{"4294967296:00"}; }), "number too large to fit in target type"},
        {with([](T t) { t.schedule = Weekly{0, "1:00"}; }), "weekday must be 1–7"},
        {with([](T t) { t.schedule = Weekly{8, "25:00"}; }), "time must be between 00:00 and 23:59"},
        {with([](T t) { t.schedule = Interval{0}; }), "interval must be at least one minute"},
        {with([](T t) { t.schedule = Hourly{}; }), std::nullopt},
        {with([](T t) { t.schedule = Cron{"* * * * *"}; }),
         "cron is not supported by the OS adapters; choose daily, weekly, hourly or an interval"},
        {with([](T t) {
             // A follow-up is allowed only on a manual schedule, so the daily one from good_task
             // has to be replaced first. The default permission mode `plan` is kept because `auto`
             // is refused below.
             t.schedule = Manual{};
             t.follow_up = FollowUpTask{"s", 1, "m", std::nullopt};
         }),
         std::nullopt},
        {with([](T t) { t.follow_up = FollowUpTask{"s", 1, "m", std::nullopt}; }),
         "invalid one-shot follow-up execution options"},
        {with([](T t) {
             t.schedule = Manual{};
             t.permission_mode = "auto";
             t.follow_up = FollowUpTask{"s", 1, "m", std::nullopt};
         }),
         "invalid one-shot follow-up execution options"},
        {with([](T t) {
             t.schedule = Manual{};
             t.follow_up = FollowUpTask{"s", 1, "  ", std::nullopt};
         }),
         "invalid one-shot follow-up execution options"},
        {with([](T t) {
             // Both the title and the follow-up's session are empty here; the title is reported,
             // so the general fields are checked before the follow-up.
             t.schedule = Manual{};
             t.title = "";
             t.follow_up = FollowUpTask{"", 1, "m", std::nullopt};
         }),
         "title must contain 1–120 characters"},
    };
    // The verdicts were computed while the table was built, so the index is what identifies a
    // failing case.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

TEST(TaskStore, BadIdsAreRefusedBeforeAnyFileAccess) {
    TempDir dir;
    const auto root = dir.path() / "store";
    // Loading and saving must both stop at the id. The missing root afterwards proves that
    // save_task had not yet created the folder, and `../escape` never becomes a path.
    for (std::string_view id : {"../escape", "con", "a/b", ""}) {
        auto loaded = load_task(root, id);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().to_string(), "invalid task id");
        ScheduleTask t = good_task(std::string(id));
        auto saved = save_task(root, t, std::nullopt);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().to_string(), "invalid task id");
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    // Validation comes first: an empty title is reported before the id.
    ScheduleTask t = good_task("con");
    t.title = "";
    EXPECT_EQ(save_task(root, t, std::nullopt).error().to_string(), "title must contain 1–120 characters");
}

TEST(TaskStore, CreateUpdateAndRevisions) {
    TempDir dir;
    const auto root = dir.path() / "store";
    // Without an expected revision the call is a create, which makes the missing root folder and
    // fails once the file exists, even for an equal task.
    auto created = save_task(root, good_task(), std::nullopt);
    ASSERT_TRUE(created) << created.error().to_string();
    const auto file = root / "nightly.json";
    std::string bytes = read_file(file);
    // The revision is derived from the exact file bytes, so it can be recomputed from the file,
    // and an edit made outside the store changes it as well.
    EXPECT_EQ(created->revision, revision_of(bytes));
    EXPECT_NE(bytes.back(), '\n');
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(save_task(root, good_task(), std::nullopt).error().to_string(), "task already exists");

    auto loaded = load_task(root, "nightly");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->task, good_task());
    EXPECT_EQ(loaded->revision, created->revision);

    // An equal task is not rewritten; a changed one is, once.
    auto same = save_task(root, good_task(), created->revision);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->revision, created->revision);
    ScheduleTask changed = good_task();
    changed.enabled = false;
    auto updated = save_task(root, changed, created->revision);
    ASSERT_TRUE(updated) << updated.error().to_string();
    EXPECT_NE(updated->revision, created->revision);
    // The file already holds this very task, yet the old revision is refused. The revision is
    // therefore compared before the check that skips rewriting an equal task.
    EXPECT_EQ(save_task(root, changed, created->revision).error().to_string(), "task changed; reload before editing");
}

TEST(TaskStore, TextsThatAreNotUtf8AreRefusedInsteadOfStoredAltered) {
    // A working directory is bytes on this system; JSON cannot hold those that are not UTF-8, and
    // writing them replaced would store another directory while reporting success.
    TempDir dir;
    auto with = [](auto change) {
        ScheduleTask t = good_task();
        change(t);
        return t;
    };
    using T = ScheduleTask&;
    // The byte strings fail in different ways: a lone Latin-1 byte, a byte that UTF-8 never uses,
    // a lead byte cut off at the end, and an encoded surrogate. The error names the JSON key,
    // which for the follow-up is the inner `context`.
    const std::pair<ScheduleTask, std::string_view> cases[] = {
        {with([](T t) { t.cwd = "/srv/caf\xe9"; }), "cwd"},
        {with([](T t) { t.title = "bad \xff"; }), "title"},
        {with([](T t) { t.last_status = "ok\xc3"; }), "last_status"},
        {with([](T t) {
             // The manual schedule keeps the follow-up valid, so the encoding is the only fault
             // left to report.
             t.schedule = Manual{};
             t.follow_up = FollowUpTask{"s", 1, "m", std::string("\xed\xa0\x80")};
         }),
         "context"},
    };
    for (const auto& [task, key] : cases) {
        auto saved = save_task(dir.path(), task, std::nullopt);
        ASSERT_FALSE(saved) << key;
        EXPECT_EQ(saved.error().to_string(), "task field `" + std::string(key) + "` is not valid UTF-8");
    }
    // The cases share the id `nightly`, so this one check covers them together.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nightly.json"));
}

TEST(TaskStore, LoadFailures) {
    TempDir dir;
    const auto& root = dir.path();
    auto missing = load_task(root, "ghost");
    ASSERT_FALSE(missing);
    // message() gives only the outer text; to_string(), used below, appends the path and the
    // cause.
    EXPECT_EQ(missing.error().message(), "cannot read scheduled task");

    write_plain(root / "bad.json", "{\"id\":\"bad\"}");
    auto bad = load_task(root, "bad");
    ASSERT_FALSE(bad);
    // The reader's own error is kept behind the prefix. The text is 12 characters long, so the
    // missing title is noticed at the closing brace in column 12.
    EXPECT_EQ(bad.error().to_string(), "invalid scheduled task data: missing field `title` at line 1 column 12");

    // Written directly because save_task names the file after the task's id and so could not
    // produce this mismatch.
    write_plain(root / "other.json", write_task_json(good_task("elsewhere")));
    EXPECT_EQ(load_task(root, "other").error().to_string(), "task identity does not match its filename");

    // What stands in a task file's place without being one is unreadable, not bad data, and a
    // FIFO is refused at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((root / "pipe.json").c_str(), 0600), 0);
    std::filesystem::create_directory(root / "folder.json");
    EXPECT_EQ(load_task(root, "pipe").error().to_string(),
              "cannot read scheduled task: " + (root / "pipe.json").string() + ": not a regular file");
    EXPECT_EQ(load_task(root, "folder").error().to_string(),
              "cannot read scheduled task: " + (root / "folder.json").string() + ": Is a directory");
}

TEST(TaskStore, WrittenFilesReadWithJqAndPython) {
    TempDir dir;
    ScheduleTask t = good_task();
    t.title = "标题 \"q\" \\ \t";
    // The follow-up is present so that its key is written too, which brings the file to the 12
    // keys counted below. It needs the manual schedule set on the next line to pass validation.
    t.follow_up = FollowUpTask{"sess", 18446744073709551615ull, "m", std::string("ctx")};
    t.schedule = Manual{};
    t.last_run_at = -1;
    ASSERT_TRUE(save_task(dir.path(), t, std::nullopt));
    const std::string file = (dir.path() / "nightly.json").string();
    // jq is optional and its check is skipped when the program is not installed; the Python check
    // always runs. With -e, jq's exit status follows the result of the expression, so a false
    // comparison fails the test.
    if (std::system("command -v jq >/dev/null 2>&1") == 0) {
        std::string cmd = "jq -e '.title == \"标题 \\\"q\\\" \\\\ \\t\" and .follow_up.source_turn == 18446744073709551615 "
                          "and .last_status == null and (keys_unsorted | length) == 12' " + file + " >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(file);
    }
    // A Python dict keeps the order of the file, so the slice checks the order of the first five
    // members as well as their presence.
    std::string py = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                     "assert list(d)[:5]==[\"id\",\"title\",\"prompt\",\"cwd\",\"schedule\"] and d[\"last_run_at\"]==-1, d' " +
                     file;
    EXPECT_EQ(std::system(py.c_str()), 0) << read_file(file);
}

}  // namespace
}  // namespace quorvel::schedule
