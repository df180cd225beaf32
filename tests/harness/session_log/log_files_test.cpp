// Session JSON Lines files: the id-to-name rule, header and entry readers, exclusive creation,
// whole appends and the move of a flat-layout log.
#include "harness/session_log/log_files.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <sstream>

#include "base/hash.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::harness::session_log {
namespace {

namespace lev = kernel::session::ev;

// Opened as binary so that comparisons see the exact bytes. A file that cannot be opened gives an
// empty string.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a stray
// special bit would also fail the comparisons.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The version is left at the header type's default; the create test below expects it on disk as
// 15.
SessionHeader header_for(std::string id) {
    SessionHeader header;
    header.id = std::move(id);
    header.created_at = 1700000000000;
    return header;
}

TEST(SessionLogNames, ChangedIdsGetAHashSoNoTwoIdsShareAFile) {
    // The suffix is the first 16 hex digits of the hash of the original id. Hashing the sanitized
    // form would give "a b/c" and "a_b/c" the same suffix.
    const std::string hash_a_b_c = hash::sha256_hex("a b/c").substr(0, 16);
    struct Case {
        std::string id;
        std::string sanitized;
        std::string file;
    };
    // An id made only of permitted characters keeps its name without a hash. "é" takes two bytes
    // in UTF-8 but becomes one underscore, and the byte \xff, which is not valid UTF-8, becomes
    // one as well.
    const std::vector<Case> cases = {
        {"plain-Id-09", "plain-Id-09", "plain-Id-09.jsonl"},
        {"a b/c", "a_b_c", "a_b_c-" + hash_a_b_c + ".jsonl"},
        {"a_b/c", "a_b_c", "a_b_c-" + hash::sha256_hex("a_b/c").substr(0, 16) + ".jsonl"},
        {"é", "_", "_-" + hash::sha256_hex("é").substr(0, 16) + ".jsonl"},
        {"x\xff", "x_", "x_-" + hash::sha256_hex("x\xff").substr(0, 16) + ".jsonl"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_id(c.id), c.sanitized) << c.id;
        EXPECT_EQ(file_name(c.id), c.file) << c.id;
    }
    EXPECT_NE(file_name("a b/c"), file_name("a_b/c"));
    // A hashed stem is itself an unchanged id, so it names its own file again.
    const std::string stem = "a_b_c-" + hash_a_b_c;
    EXPECT_EQ(file_name(stem), stem + ".jsonl");
    // The stem ends in a dash and 16 lowercase hex digits, so by its form it may stand for a
    // changed id. The next two do not qualify: one tail is too short, the other has uppercase
    // digits.
    EXPECT_TRUE(stem_may_be_hashed(stem));
    EXPECT_FALSE(stem_may_be_hashed("1700000000000-abc"));
    EXPECT_FALSE(stem_may_be_hashed("x-0123456789ABCDEF"));
}

TEST(SessionLogHeader, ReadsTheFirstNonBlankLine) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> id;  // the header's id when one is read
        std::string error;              // the whole error text when it fails
    };
    // Three outcomes are told apart: a header, a success without one (an entry comes first, or the
    // text is empty), and an error whose full text is compared.
    const std::vector<Case> cases = {
        {"blank lines first", "\n  \t\n{\"header\":{\"version\":15,\"id\":\"s1\",\"created_at\":5}}\n", "s1", ""},
        {"version 15 read", "{\"header\":{\"version\":15,\"id\":\"s2\",\"created_at\":5}}", "s2", ""},
        {"no header key", "{\"seq\":1,\"at\":2,\"event\":{}}\n", std::nullopt, ""},
        {"empty text", "", std::nullopt, ""},
        {"version 16", "{\"header\":{\"version\":16,\"id\":\"s3\",\"created_at\":5}}\n", std::nullopt,
         "/x/s.jsonl: session format 16 is newer than this build reads (15)"},
        {"missing id", "{\"header\":{\"version\":15,\"created_at\":5}}\n", std::nullopt,
         "/x/s.jsonl:1: header: missing field `id`"},
    };
    for (const Case& c : cases) {
        auto read = read_header("/x/s.jsonl", c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().to_string(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
        // The result is an optional inside a result, so a missing header is compared as nullopt
        // and not treated as a failure.
        EXPECT_EQ(*read ? std::optional<std::string>((*read)->id) : std::nullopt, c.id) << c.name;
    }
    auto broken = read_header("/x/s.jsonl", "\n{oops\n");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().to_string().starts_with("/x/s.jsonl:1: invalid JSON")) << broken.error().to_string();
}

TEST(SessionLogEntries, SkipsHeadersAndBlanksAndNamesThePhysicalLine) {
    const std::string header = "{\"header\":{\"version\":15,\"id\":\"s\",\"created_at\":5}}\n";
    auto only_header = parse_entries("f", header);
    ASSERT_TRUE(only_header);
    EXPECT_TRUE(only_header->empty());

    // A missing seq or time, a negative seq and a time of the wrong type all read as 0. The second
    // entry has no line end but is complete JSON, so it counts.
    auto lenient = parse_entries("f", header + "\n{\"event\":{\"kind\":\"turn_start\",\"turn\":1}}\n"
                                               "{\"seq\":-3,\"at\":\"x\",\"event\":{\"kind\":\"turn_start\",\"turn\":2}}");
    ASSERT_TRUE(lenient) << lenient.error().to_string();
    ASSERT_EQ(lenient->size(), 2u);
    EXPECT_EQ((*lenient)[0], (LogRecord{lev::TurnStart{1}, 0, 0}));
    EXPECT_EQ((*lenient)[1], (LogRecord{lev::TurnStart{2}, 0, 0}));

    auto missing = parse_entries("f", header + "\n   \n{\"seq\":1,\"at\":2}\n");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("f:4: ")) << missing.error().to_string();
    // This broken line has its line end, so it is reported as damage and not dropped as an
    // interrupted write.
    auto not_json = parse_entries("f", header + "{\"seq\":1,\n");
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().to_string().starts_with("f:2: invalid JSON")) << not_json.error().to_string();
}

class SessionLogFiles : public ::testing::Test {
protected:
    quorvel::testing::ScratchTree tree;
    // Built from the tree's path, so it must be declared after the tree.
    LogSettings settings{tree / "root", "bucket"};
};

TEST_F(SessionLogFiles, CreateWritesThePrivateHeaderOnceAndNeverTruncates) {
    ASSERT_TRUE(ensure_header(settings, header_for("s1")));
    const auto path = session_file(settings, "s1");
    EXPECT_EQ(slurp(path), "{\"header\":{\"version\":15,\"id\":\"s1\",\"created_at\":1700000000000,\"inherited\":0}}\n");
    // The file is open to its owner alone, and so are the project folder and the root, both of
    // which this call had to create.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(log_dir(settings)), 0700u);
    EXPECT_EQ(mode_of(settings.root), 0700u);

    ASSERT_TRUE(write_events(settings, "s1", {LogRecord{lev::TurnStart{1}, 1, 10}}));
    const std::string before = slurp(path);
    // Same id but another creation time: if the second call rewrote the header, the bytes would
    // differ.
    SessionHeader other = header_for("s1");
    other.created_at = 1;
    ASSERT_TRUE(ensure_header(settings, other));
    EXPECT_EQ(slurp(path), before);

    // A session kept in the flat layout gets no second file.
    tree.file("root/flat.jsonl", "{\"header\":{\"version\":15,\"id\":\"flat\",\"created_at\":1,\"inherited\":0}}\n");
    ASSERT_TRUE(ensure_header(settings, header_for("flat")));
    EXPECT_FALSE(path_exists(session_file(settings, "flat")));
}

TEST_F(SessionLogFiles, AppendsLeaveOutLiveOnlyKindsAndWriteNoHeader) {
    // Entries 2 and 3 are of kinds that are not stored. The file then holds 1 and 4: the survivors
    // keep their numbers, and a gap in seq is normal.
    const std::vector<LogRecord> records = {
        {lev::TurnStart{1}, 1, 100},
        {lev::AssistantChunk{}, 2, 101},
        {lev::ReasoningDiscarded{}, 3, 102},
        {lev::Titled{1, "t", false}, 4, 103},
    };
    ASSERT_TRUE(write_events(settings, "s", records));
    // An empty batch succeeds and adds nothing, not even a blank line, as the full comparison
    // below shows.
    ASSERT_TRUE(write_events(settings, "s", {}));
    const auto path = session_file(settings, "s");
    EXPECT_EQ(slurp(path), "{\"seq\":1,\"at\":100,\"event\":{\"kind\":\"turn_start\",\"turn\":1}}\n"
                           "{\"seq\":4,\"at\":103,\"event\":{\"kind\":\"titled\",\"turn\":1,\"title\":\"t\",\"user_set\":false}}\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(SessionLogFiles, AFlatOnlyLogMovesToItsProjectFolderAtItsFirstAppend) {
    const std::string earlier = "{\"header\":{\"version\":15,\"id\":\"old\",\"created_at\":1,\"inherited\":0}}\n"
                                "{\"seq\":1,\"at\":1,\"event\":{\"kind\":\"turn_start\",\"turn\":1}}\n";
    const auto flat = tree.file("root/old.jsonl", earlier);
    ASSERT_TRUE(write_events(settings, "old", {LogRecord{lev::TurnEnd{1, kernel::StopReason::Stopped, {}}, 2, 2}}));
    EXPECT_FALSE(path_exists(flat));
    const std::string moved = slurp(session_file(settings, "old"));
    // The old bytes must come through unchanged at the front, so the log is carried over before
    // the new entry is added: one old entry and one new make two.
    EXPECT_TRUE(moved.starts_with(earlier)) << moved;
    auto entries = parse_entries("x", moved);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 2u);
}

TEST_F(SessionLogFiles, AnAppendThatCannotOpenItsFileFailsNamingIt) {
    // A folder cannot be opened for writing whoever runs the test, which file permissions alone
    // would not ensure for root.
    std::filesystem::create_directories(session_file(settings, "s"));  // a folder where the file belongs
    auto failed = write_events(settings, "s", {LogRecord{lev::TurnStart{1}, 1, 1}});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find(session_file(settings, "s").string()), std::string::npos)
        << failed.error().to_string();
}

// The file-size limit lets a write land partly and then fail, as a full disk would.
void append_past_a_size_limit(const LogSettings& settings, std::uintmax_t size) {
    // By default this signal kills the process at the limit; ignored, it lets the write fail with
    // an error that write_events() can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // Leaves room for 10 more bytes, while the entry carries 4000 characters of text, so the write
    // can land only in part.
    const rlimit limit{size + 10, size + 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
    auto failed = write_events(settings, "s", {LogRecord{lev::UserMessage{1, std::string(4000, 'x'), {}}, 2, 2}});
    if (failed) std::_Exit(4);
    // Each exit code names one outcome: 3 the limit was refused, 4 the write passed when it should
    // fail, 5 the partial bytes stayed in the file, 0 the file is back at its old size.
    std::_Exit(std::filesystem::file_size(session_file(settings, "s")) == size ? 0 : 5);
}

TEST_F(SessionLogFiles, AWriteThatLandsPartlyIsCutBackOff) {
    // In this style the child starts the test program afresh and runs this test again up to the
    // exit check, so the first entry is written there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(write_events(settings, "s", {LogRecord{lev::TurnStart{1}, 1, 1}}));
    const std::uintmax_t size = std::filesystem::file_size(session_file(settings, "s"));
    EXPECT_EXIT(append_past_a_size_limit(settings, size), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(std::filesystem::file_size(session_file(settings, "s")), size);
}

TEST(SessionLogNames, AnIdTooLongForAFileNameStillGetsAFileOfItsOwn) {
    // Far beyond the 255 bytes that common file systems allow for one name.
    const std::string long_a(1000, 'a');
    const std::string long_b = long_a + "b";
    EXPECT_LE(file_name(long_a).size(), 255u);
    // Each slash has to be replaced, so this id is both changed and too long.
    EXPECT_LE(file_name(std::string(300, '/')).size(), 255u);
    // The ids differ only in their last character, so cutting them to length alone would merge
    // them.
    EXPECT_NE(file_name(long_a), file_name(long_b));
    // With the extension this is 206 bytes, which fits, so the name is neither cut nor hashed.
    EXPECT_EQ(file_name(std::string(200, 'a')), std::string(200, 'a') + ".jsonl");  // short enough: unchanged
}

TEST_F(SessionLogFiles, ALongIdIsWrittenAndLoaded) {
    const std::string id(1000, 'q');
    // Header, append and session_file() must all arrive at the same shortened name, or the load
    // below would not find the entry.
    ASSERT_TRUE(ensure_header(settings, header_for(id)));
    auto written = write_events(settings, id, {LogRecord{lev::TurnStart{1}, 1, 1}});
    ASSERT_TRUE(written) << written.error().to_string();
    auto entries = parse_entries("x", slurp(session_file(settings, id)));
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);
}

// A writer killed mid-write leaves a last line without its end; it is no entry, and the next
// append starts on a line of its own.
TEST_F(SessionLogFiles, ATornLastLineIsSkippedAndTheNextAppendStartsAFreshLine) {
    // The tail is added raw after one good entry. The counts say how many entries load before and
    // after the next append.
    struct Case {
        std::string tail;
        std::size_t loaded_before;
        std::size_t loaded_after;
    };
    // The first two tails are not complete JSON and vanish: 1 entry before, then 2 with the new
    // one. The third is complete and must survive, giving 2 and then 3, so the append has to end
    // that line and not cut it away.
    const std::vector<Case> cases = {
        {R"({"seq":2,"at":2,"event":{"kind":"turn_st)", 1, 2},  // torn: dropped
        {"{", 1, 2},
        {R"({"seq":2,"at":2,"event":{"kind":"turn_start","turn":2}})", 2, 3},  // whole, only its feed missing
    };
    for (const Case& c : cases) {
        // Wiped for each case, so that an earlier tail cannot affect the counts.
        std::filesystem::remove_all(tree / "root");
        ASSERT_TRUE(ensure_header(settings, header_for("s")));
        ASSERT_TRUE(write_events(settings, "s", {LogRecord{lev::TurnStart{1}, 1, 1}}));
        { std::ofstream(session_file(settings, "s"), std::ios::app) << c.tail; }
        auto before = parse_entries("x", slurp(session_file(settings, "s")));
        ASSERT_TRUE(before) << c.tail << ": " << before.error().to_string();
        EXPECT_EQ(before->size(), c.loaded_before) << c.tail;

        ASSERT_TRUE(write_events(settings, "s", {LogRecord{lev::TurnStart{3}, 3, 3}}));
        const std::string text = slurp(session_file(settings, "s"));
        auto after = parse_entries("x", text);
        ASSERT_TRUE(after) << c.tail << ": " << after.error().to_string();
        EXPECT_EQ(after->size(), c.loaded_after) << c.tail;
        // If the new entry had been joined to the tail, it would not be read back as the last
        // entry with seq 3.
        EXPECT_EQ(after->back().seq, 3u) << text;
        EXPECT_TRUE(text.ends_with("\n"));
    }
    // A torn line in the middle of a log is damage, not a crash's leftover: still reported.
    EXPECT_FALSE(parse_entries("x", "{\"seq\":1\n{\"seq\":2,\"at\":2,\"event\":{\"kind\":\"turn_start\",\"turn\":2}}\n"));
}

// Another process in the middle of its append holds the file; this append waits for it instead of
// taking the other's unfinished line for a torn one or cutting it back.
TEST_F(SessionLogFiles, AppendsOfTwoProcessesDoNotTearEachOther) {
    ASSERT_TRUE(write_events(settings, "s", {LogRecord{lev::TurnStart{1}, 1, 1}}));
    const auto path = session_file(settings, "s");
    // The pipe lets the child say when it holds the lock with half a line written, so the parent
    // does not start too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        // A flock binds only those who ask for it, so the test relies on write_events() taking the
        // same kind of lock on this file.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::_Exit(2);
        // The line is split in the middle of its JSON, so until the rest arrives it looks just
        // like a torn one.
        const std::string_view first = R"({"seq":2,"at":2,"event":)";
        const std::string_view rest = "{\"kind\":\"turn_start\",\"turn\":2}}\n";
        if (::write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size())) std::_Exit(3);
        // Sent only after the lock is taken and the first half is on disk; the pause that follows
        // gives the parent time to run into the lock.
        if (::write(ready[1], "x", 1) != 1) std::_Exit(4);
        ::usleep(200 * 1000);
        if (::write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) std::_Exit(5);
        // Leaving the process closes the descriptor, and that releases the lock the parent is
        // waiting for.
        std::_Exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // fails instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Called while the child still holds the file. Without waiting, it would find the half line
    // and cut it off or write into it.
    auto written = write_events(settings, "s", {LogRecord{lev::TurnStart{3}, 3, 3}});
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child's status is checked before the append's result, so a failure in its setup is not
    // mistaken for a locking one.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(written) << written.error().to_string();
    auto entries = parse_entries("x", slurp(path));
    ASSERT_TRUE(entries) << entries.error().to_string();
    // The first entry, the child's and the parent's, in that order; the child's half line was
    // completed before the new one went in.
    ASSERT_EQ(entries->size(), 3u) << slurp(path);
    EXPECT_EQ((*entries)[1].seq, 2u);
    EXPECT_EQ((*entries)[2].seq, 3u);
}

TEST_F(SessionLogFiles, ALinkPlantedWhereTheLogBelongsIsNotFollowed) {
    const auto outside = tree / "outside.jsonl";
    // Only the folder is made, so that the link can take the log's own place in it.
    std::filesystem::create_directories(session_file(settings, "s").parent_path());
    std::filesystem::create_symlink(outside, session_file(settings, "s"));  // dangling: stat sees no log
    (void)ensure_header(settings, header_for("s"));
    // The append must refuse the link; following it would create the target outside the root,
    // which the last check rules out.
    auto written = write_events(settings, "s", {LogRecord{lev::TurnStart{1}, 1, 1}});
    EXPECT_FALSE(written);
    EXPECT_FALSE(std::filesystem::exists(outside));
}

}  // namespace
}  // namespace quorvel::harness::session_log
