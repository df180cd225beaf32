// Workspace changes: the status and numstat readers and their join, a real repository holding a
// staged rename, an untracked and a binary file and a file changed in both columns, the three
// single-file diffs, the path refusals, snapshot mode against the git-backed test store, and the
// runtime's answers by generation and parts.
#include "coding/runtime/workspace_changes.hpp"

#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "coding/runtime/workspace_changes_command.hpp"
#include "config/product_dirs.hpp"
#include "support/git_repo.hpp"
#include "support/git_rewind_store.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using std::string_literals::operator""s;

// Pins how git's status and numstat listings become one answer, first on literal byte strings,
// then on scratch repositories and last through a whole runtime. The fixture commits four small
// files, and its tests edit or add to them before asking. In git mode an answer holds files and
// statuses as two lists matched by index; a single-file request fills the diff instead, and
// refusals and failures arrive in the note. Snapshot mode goes through the same
// collect_workspace_changes entry, but compares a stored baseline with the present folder and
// needs that baseline captured before the edits.
TEST(WorkspaceChangesParsing, StatusRecordsSkipShortAndBlankOnes) {
    // The s suffix keeps the embedded NULs; converted from a plain literal, the string would end
    // at the first one. A record is two status columns, a blank, a path and a NUL, and a rename or
    // copy brings its source as one more NUL-ended field, so old.c and src.c must be consumed with
    // the record before them. The record with two blank columns and the two-character MM give
    // nothing.
    const std::string output = "M  a.c\0 M b.c\0R  new.c\0old.c\0?? fresh.txt\0   blank\0MM\0AM both.c\0UU merge.c\0"
                               " T kind.c\0C  copy.c\0src.c\0"s;
    // Each entry is the path, the staged column and the worktree column. The two question marks of
    // fresh.txt become unchanged plus untracked, not untracked twice, while UU fills both columns.
    // T has no status of its own here and falls to kStatusOther.
    const std::vector<StatusRecord> expected = {
        {"a.c", kStatusModified, kStatusUnchanged},      {"b.c", kStatusUnchanged, kStatusModified},
        {"new.c", kStatusRenamed, kStatusUnchanged},     {"fresh.txt", kStatusUnchanged, kStatusUntracked},
        {"both.c", kStatusAdded, kStatusModified},       {"merge.c", kStatusUnmerged, kStatusUnmerged},
        {"kind.c", kStatusUnchanged, kStatusOther},      {"copy.c", kStatusCopied, kStatusUnchanged},
    };
    EXPECT_EQ(parse_porcelain_status(output), expected);
    // The lone byte 0xFF is not valid UTF-8 and comes back as U+FFFD, three bytes, so the path is
    // valid text but no longer the file's name byte for byte.
    EXPECT_EQ(parse_porcelain_status("M  caf\xff.c\0"s)[0].path, "caf\xEF\xBF\xBD.c");
}

TEST(WorkspaceChangesParsing, WorktreeRenameSourceIsNoRecordOfItsOwn) {
    // The R stands in the second column here, and the source field follows all the same. A reader
    // that looked for R only in the first column would take old_name.c for a record, with columns
    // o and l and the path _name.c.
    const std::string output = " R brand_new.c\0old_name.c\0 M after.c\0"s;
    const std::vector<StatusRecord> expected = {
        {"brand_new.c", kStatusUnchanged, kStatusRenamed}, {"after.c", kStatusUnchanged, kStatusModified}};
    EXPECT_EQ(parse_porcelain_status(output), expected);
}

TEST(WorkspaceChangesParsing, NumstatReadsBinaryRenamesAndBadCounts) {
    // The literal is split before 2 and before 5 because \02 and \05 would each be read as one
    // octal escape. Dashes mean binary and give counts of zero; an empty path field means that the
    // old and the new path follow, and the new one is kept. The count x reads as 0 without
    // spoiling the 7 beside it, and nocount, having no tab, is dropped.
    const std::string output = "3\t1\ta.c\0-\t-\tlogo.png\0" "2\t0\t\0old.c\0new.c\0x\t7\tbad.c\0nocount\0" "5\t\0"s;
    const std::vector<FileChangeSummary> expected = {
        {"a.c", 3, 1, false}, {"logo.png", 0, 0, true}, {"new.c", 2, 0, false}, {"bad.c", 0, 7, false},
    };
    std::vector<FileChangeSummary> parsed = parse_numstat(output);
    // "5\t" has two parts and no path: a rename whose paths never came.
    ASSERT_EQ(parsed.size(), 5u);
    // The empty second count reads as 0, and the entry is kept with an empty path instead of being
    // dropped.
    EXPECT_EQ(parsed.back(), (FileChangeSummary{"", 5, 0, false}));
    parsed.pop_back();
    EXPECT_EQ(parsed, expected);
}

TEST(WorkspaceChangesParsing, JoinTakesFirstNumstatEntryOfEachPath) {
    const std::vector<StatusRecord> status = {
        {"a.c", kStatusModified, kStatusModified}, {"gone.c", kStatusUnchanged, kStatusDeleted},
        {"fresh", kStatusUnchanged, kStatusUntracked}, {"added.c", kStatusAdded, kStatusUnchanged}};
    // The order differs from the status list on purpose, since the result must follow the status
    // order. a.c stands here twice, and its first entry, 1 and 2, must win over the 50 and 50
    // marked binary. fresh has no entry and so gets zeros.
    const std::vector<FileChangeSummary> numstat = {
        {"gone.c", 0, 9, false}, {"a.c", 1, 2, false}, {"a.c", 50, 50, true}, {"added.c", 4, 0, false}};
    const WorkspaceChangesAnswer answer = join_status_with_numstat(status, numstat);
    const std::vector<FileChangeSummary> files = {
        {"a.c", 1, 2, false}, {"gone.c", 0, 9, false}, {"fresh", 0, 0, false}, {"added.c", 4, 0, false}};
    // The number is 1 where the staged column holds a change and 0 where only the worktree column
    // does. a.c is changed in both and gets 1, while gone.c, deleted only in the worktree, gets 0.
    const std::vector<FileStatus> statuses = {
        {kStatusModified, 1}, {kStatusDeleted, 0}, {kStatusUntracked, 0}, {kStatusAdded, 1}};
    EXPECT_EQ(answer.files, files);
    EXPECT_EQ(answer.statuses, statuses);
    EXPECT_EQ(answer.diff, std::nullopt);
    EXPECT_EQ(answer.note, std::nullopt);
}

class WorkspaceRepoFixture : public ::testing::Test {
protected:
    WorkspaceRepoFixture() {
        quorvel::testing::init_git_repo(repo);
        // The doubled backslashes leave the escapes to the shell's printf, so logo.bin really
        // holds a NUL byte, by which git takes a file for binary. moved.c has three lines so that
        // one more line, added after a move, still leaves it similar enough to count as a rename.
        quorvel::testing::run_in(repo,
                                 "printf 'one\\ntwo\\nthree\\n' > moved.c && printf 'a\\n' > both.c && "
                                 "printf 'x\\0y' > logo.bin && printf 'keep\\n' > same.c && git add . && "
                                 "git commit -q -m base");
    }

    // Pairs the two lists by index under the path, so that the tests need not fix the order git
    // lists files in. A difference in length is reported as a failure, and the loop then stops at
    // the shorter list instead of reading past it. Two entries with one path would fold into the
    // later one.
    std::map<std::string, std::pair<FileChangeSummary, FileStatus>> by_path(const WorkspaceChangesAnswer& answer) {
        EXPECT_EQ(answer.files.size(), answer.statuses.size());
        std::map<std::string, std::pair<FileChangeSummary, FileStatus>> out;
        for (std::size_t i = 0; i < answer.files.size() && i < answer.statuses.size(); ++i)
            out[answer.files[i].path] = {answer.files[i], answer.statuses[i]};
        return out;
    }

    // scratch must stay declared above repo: members are initialised in order of declaration, and
    // repo is built from scratch. Both are ready before the constructor's body runs git in them.
    quorvel::testing::ScratchDir scratch;
    std::filesystem::path repo = scratch / "repo";
};

TEST_F(WorkspaceRepoFixture, GitModeListsEveryKindOfChange) {
    // both.c gets one line that is staged and another that is not, so it is changed in both
    // columns. renamed.c is staged in full, logo.bin is changed without being staged, and
    // untracked.txt is never added.
    quorvel::testing::run_in(repo,
                             "git mv moved.c renamed.c && printf 'four\\n' >> renamed.c && git add renamed.c && "
                             "printf 'b\\n' >> both.c && git add both.c && printf 'c\\n' >> both.c && "
                             "printf 'x\\0z' > logo.bin && printf 'n\\n' > staged_new.c && git add staged_new.c && "
                             "printf 'u\\n' > untracked.txt");
    const WorkspaceChangesAnswer answer = git_workspace_changes(repo);
    EXPECT_EQ(answer.note, std::nullopt);
    const auto entries = by_path(answer);
    // The counts run from the last commit to the worktree, so both.c shows 2, its staged line plus
    // its unstaged one. renamed.c shows only the line added after the move, and untracked.txt
    // shows 0 although it holds a line, because numstat has no entry for it.
    const std::map<std::string, std::pair<FileChangeSummary, FileStatus>> expected = {
        {"renamed.c", {{"renamed.c", 1, 0, false}, {kStatusRenamed, 1}}},
        {"both.c", {{"both.c", 2, 0, false}, {kStatusModified, 1}}},
        {"logo.bin", {{"logo.bin", 0, 0, true}, {kStatusModified, 0}}},
        {"staged_new.c", {{"staged_new.c", 1, 0, false}, {kStatusAdded, 1}}},
        {"untracked.txt", {{"untracked.txt", 0, 0, false}, {kStatusUntracked, 0}}},
    };
    EXPECT_EQ(entries, expected);
}

TEST_F(WorkspaceRepoFixture, IntentToAddRenameListsOnlyTheNewPath) {
    // git add -N puts the new path in the index without its content, so git reports the rename in
    // the worktree column. This is the real form of the record whose source field the parsing test
    // above feeds in by hand.
    quorvel::testing::run_in(repo, "mv moved.c brand_new.c && git add -N brand_new.c");
    const WorkspaceChangesAnswer answer = git_workspace_changes(repo);
    EXPECT_EQ(answer.note, std::nullopt);
    const auto entries = by_path(answer);
    // A second entry would mean that the source moved.c had been listed as a change of its own.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, "brand_new.c");
    EXPECT_EQ(entries.begin()->second.second.status, kStatusRenamed);
}

TEST_F(WorkspaceRepoFixture, SingleFileDiffsForChangedUnchangedAndUntrackedFiles) {
    quorvel::testing::run_in(repo, "printf 'a\\nb\\n' > both.c && printf 'hello\\n' > note.txt");
    const WorkspaceChangesAnswer changed = git_file_diff(repo, "both.c");
    ASSERT_TRUE(changed.diff.has_value());
    EXPECT_NE(changed.diff->find("+b\n"), std::string::npos) << *changed.diff;
    EXPECT_EQ(changed.note, std::nullopt);

    // An unchanged file gives a diff that is present but empty. That is not the same as no diff,
    // which the tests below expect for refusals and failures.
    EXPECT_EQ(git_file_diff(repo, "same.c").diff, std::string());

    // git diff has nothing recorded for an untracked file, so its patch runs from /dev/null and
    // shows each line as added.
    const WorkspaceChangesAnswer untracked = git_file_diff(repo, "note.txt");
    ASSERT_TRUE(untracked.diff.has_value());
    EXPECT_NE(untracked.diff->find("+hello\n"), std::string::npos) << *untracked.diff;
    EXPECT_NE(untracked.diff->find("/dev/null"), std::string::npos);

    // A path that names nothing is answered like an unchanged file, with an empty diff and no
    // note.
    const WorkspaceChangesAnswer missing = git_file_diff(repo, "no-such-file.txt");
    EXPECT_EQ(missing.diff, std::string());
    EXPECT_EQ(missing.note, std::nullopt);

    // A file named "-" is the file, not standard input.
    quorvel::testing::write_text(repo / "-", "dash\n");
    const WorkspaceChangesAnswer dash = git_file_diff(repo, "-");
    ASSERT_TRUE(dash.diff.has_value());
    EXPECT_NE(dash.diff->find("+dash\n"), std::string::npos) << *dash.diff;

    // Neither a pipe nobody writes nor a folder is read as an untracked file.
    ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);
    // The file inside gives the folder untracked content, so the empty diff comes from the path
    // being a folder and not from there being nothing in it.
    std::filesystem::create_directories(repo / "folder");
    quorvel::testing::write_text(repo / "folder/inner.txt", "inner\n");
    EXPECT_EQ(git_file_diff(repo, "pipe").diff, std::string());
    EXPECT_EQ(git_file_diff(repo, "folder").diff, std::string());

    // A path is never a pattern: "*.c" names no file, so nothing is shown.
    EXPECT_EQ(git_file_diff(repo, "*.c").diff, std::string());
}

TEST_F(WorkspaceRepoFixture, GitFailuresBecomeNotes) {
    // The folder lies beside the repository, not inside it: git also searches parent folders, and
    // from a subfolder it would find the repository.
    const std::filesystem::path plain = scratch / "plain";
    std::filesystem::create_directories(plain);
    // The listing and the single-file diff run different git commands, and both must turn a
    // failure into a note with nothing else filled in.
    for (const WorkspaceChangesAnswer& answer : {git_workspace_changes(plain), git_file_diff(plain, "x")}) {
        ASSERT_TRUE(answer.note.has_value());
        // "fatal: not a git repository ..." from status, "warning: Not a git repository ..." from diff.
        EXPECT_NE(text::ascii_lower(*answer.note).find("not a git repository"), std::string::npos) << *answer.note;
        EXPECT_EQ(answer.note->back() != '\n', true);  // trimmed
        EXPECT_TRUE(answer.files.empty());
        EXPECT_EQ(answer.diff, std::nullopt);
    }
}

TEST_F(WorkspaceRepoFixture, PathsOutsideOrSensitiveAreRefusedBeforeGitRuns) {
    config::ProductDirs dirs;
    dirs.user_data_dir = scratch / "home/.quorvel";
    const capabilities::shell::sensitive_path::SensitivePaths sensitive(dirs);
    // The file exists, so the two paths that climb to it and the one through the link are refused
    // by rule and not because there is nothing to read.
    quorvel::testing::write_text(scratch / "outside/secret.txt", "secret\n");
    std::filesystem::create_symlink(scratch / "outside", repo / "escape");
    quorvel::testing::write_text(repo / ".env", "TOKEN=1\n");
    // Gives .git/config a credential that a diff of that file would print.
    quorvel::testing::run_in(repo, "git config http.extraheader 'Authorization: Bearer t0ken'");
    // The link's own name is harmless, so only a check of the resolved path can tell that
    // gitdir/config lies in .git.
    std::filesystem::create_symlink(repo / ".git", repo / "gitdir");
    // A second repository further down shows that .git is refused at any depth, not just at the
    // top.
    quorvel::testing::init_git_repo(repo / "nested");

    // The whole note is note_start followed by the path as it was asked for: ./.git/config keeps
    // its ./ and gitdir/config is not shown resolved.
    struct Case {
        std::string path;
        std::string note_start;
    };
    // deploy/server.pem is never created, so its refusal rests on the name alone.
    const Case cases[] = {
        {"/etc/passwd", "path must be relative to the working directory: "},
        {"../outside/secret.txt", "path must not contain '..': "},
        {"sub/../../outside/secret.txt", "path must not contain '..': "},
        {"escape/secret.txt", "path resolves outside the working directory: "},
        {".env", "path names a sensitive location: "},
        {"deploy/server.pem", "path names a sensitive location: "},
        {".git/config", "path names a sensitive location: "},
        {"./.git/config", "path names a sensitive location: "},
        {"gitdir/config", "path names a sensitive location: "},
        {"nested/.git/config", "path names a sensitive location: "},
    };
    // The checks are shared by both modes. With git_mode false and no store, a query that got past
    // them would be answered with the note about missing snapshots, so the refusal must come
    // first.
    for (const bool git_mode : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            WorkspaceChangesQuery query{repo, git_mode, c.path, &sensitive, nullptr};
            const WorkspaceChangesAnswer answer = collect_workspace_changes(query);
            EXPECT_EQ(answer.note, c.note_start + c.path);
            EXPECT_EQ(answer.diff, std::nullopt);
        }
    }
    // The counterpart to the refusals: under the same rules an ordinary path passes and reaches
    // git.
    WorkspaceChangesQuery fine{repo, true, "same.c", &sensitive, nullptr};
    EXPECT_EQ(collect_workspace_changes(fine).diff, std::string());
}

TEST_F(WorkspaceRepoFixture, SnapshotModeComparesBaselineWithFreshCapture) {
    // The query starts with no store at all and is reused to the end of the test, one member
    // changed at a time.
    WorkspaceChangesQuery query{repo, false, std::nullopt, nullptr, nullptr};
    EXPECT_EQ(collect_workspace_changes(query), (WorkspaceChangesAnswer{{}, {}, std::nullopt, std::string(kNoWorkspaceSnapshots)}));

    auto store = std::make_shared<quorvel::testing::GitRewindStore>(scratch / "store", repo);
    query.store = store;
    // A store that has no baseline yet also answers with a note; an empty list would read as a
    // folder without changes.
    EXPECT_EQ(collect_workspace_changes(query).note, "这个会话没有工作区快照");

    // The baseline has to be captured before the edits, or they would be part of it. value() opens
    // the result, and has_value() then asks whether a capture was made.
    ASSERT_TRUE(store->capture("refs/quorvel/capture/baseline").value().has_value());
    quorvel::testing::run_in(repo, "printf 'a\\nb\\n' > both.c && rm same.c && printf 'x\\0q' > logo.bin");
    WorkspaceChangesAnswer changes = collect_workspace_changes(query);
    EXPECT_EQ(changes.note, std::nullopt);
    // Snapshots have no staged and unstaged columns, so the status list stays empty and by_path,
    // which wants lists of equal length, does not fit these answers.
    EXPECT_TRUE(changes.statuses.empty());
    const std::vector<FileChangeSummary> files = {
        {"both.c", 1, 0, false}, {"logo.bin", 0, 0, true}, {"same.c", 0, 1, false}};
    EXPECT_EQ(changes.files, files);

    // With a path set, the same query answers with the diff alone and leaves the file list empty.
    query.path = "both.c";
    const WorkspaceChangesAnswer diff = collect_workspace_changes(query);
    ASSERT_TRUE(diff.diff.has_value()) << diff.note.value_or("");
    EXPECT_NE(diff.diff->find("+b\n"), std::string::npos) << *diff.diff;
    EXPECT_TRUE(diff.files.empty());

    query.path = "a//b";  // passes the first checks, not the store's
    EXPECT_EQ(collect_workspace_changes(query).note, "unsafe workspace checkpoint path: a//b");

    query.path.reset();
    // Each fault is set just before the query it is to spoil. An error from the store becomes the
    // note word for word, while a capture that yields nothing gets the fixed text
    // kCaptureUnavailable.
    store->fail_next = "workspace checkpoint git command failed: index.lock exists";
    EXPECT_EQ(collect_workspace_changes(query).note, "workspace checkpoint git command failed: index.lock exists");
    store->yield_none_next = true;
    EXPECT_EQ(collect_workspace_changes(query).note, std::string(kCaptureUnavailable));
}

TEST_F(WorkspaceRepoFixture, RuntimeAnswersByGenerationAndParts) {
    quorvel::testing::run_in(repo, "printf 'u\\n' > untracked.txt");
    quorvel::testing::ScriptedRuntimeOptions options;
    // The runtime takes its working folder from the settings, so the folder is set in prepare and
    // not passed with each request.
    options.prepare = [this](RuntimeState& state) { state.config.settings.working_dir = repo; };
    quorvel::testing::ScriptedRuntime runtime(std::move(options));
    // Mode 1 asks git and mode 0 asks the snapshots. The answer is layered, so the checks below
    // test the outer value before they open the result inside it.
    auto ask = [&](std::uint64_t generation, std::uint8_t mode) {
        return runtime.ask<std::shared_ptr<const WorkspaceChangesAnswer>>(
            [&](auto reply) { return command::WorkspaceChanges{generation, mode, std::nullopt, std::move(reply)}; });
    };
    // Generation 4 is not the one this runtime is at; the requests below succeed with 0. The
    // answer is busy, not a list from some other state.
    auto stale = ask(4, 1);
    ASSERT_TRUE(stale && !*stale);
    EXPECT_EQ(stale->error(), RuntimeError::busy());

    auto git = ask(0, 1);
    ASSERT_TRUE(git && *git);
    ASSERT_EQ((**git)->files.size(), 1u);
    EXPECT_EQ((**git)->files[0].path, "untracked.txt");
    EXPECT_EQ((**git)->statuses[0], (FileStatus{kStatusUntracked, 0}));

    // Having no snapshots is a successful answer that carries a note, not a runtime error.
    auto snapshot = ask(0, 0);
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ((**snapshot)->note, std::string(kNoWorkspaceSnapshots));

    quorvel::testing::ScriptedRuntimeOptions bare;
    // Generation 0 and mode 1 succeeded above, so the missing parts alone account for the
    // unavailable error.
    bare.prepare = [](RuntimeState& state) { state.parts.reset(); };
    quorvel::testing::ScriptedRuntime without_parts(std::move(bare));
    auto unavailable = without_parts.ask<std::shared_ptr<const WorkspaceChangesAnswer>>(
        [&](auto reply) { return command::WorkspaceChanges{0, 1, std::nullopt, std::move(reply)}; });
    ASSERT_TRUE(unavailable && !*unavailable);
    EXPECT_EQ(unavailable->error(), RuntimeError::unavailable());
}

}  // namespace
}  // namespace quorvel::coding::runtime
