// The datalog's names, folders, transcript texts, content store and writer, without a turn.
#include "coding/datalog/datalog_text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "coding/datalog/datalog_record.hpp"
#include "coding/datalog/datalog_writer.hpp"
#include "config/project_key.hpp"
#include "kernel/message_assembly.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::datalog::datalog_text_test {
namespace {

// A session id becomes a file name part by replacing unsuitable bytes with '-' one for one,
// cutting at 64 and naming an empty id. The project folder joins a cleaned last path component to
// a key made from the path.
TEST(DatalogNames, SessionPartsAndFolders) {
    EXPECT_EQ(session_part(""), "sessionless");
    EXPECT_EQ(session_part("a/b c"), "a-b-c");
    EXPECT_EQ(session_part("ok-1.x_y"), "ok-1.x_y");
    EXPECT_EQ(session_part("\xC3\xA9t\xC3\xA9"), "--t--");  // each byte of a non-ASCII letter
    EXPECT_EQ(session_part(std::string(70, 'x')), std::string(64, 'x'));
    // The last three arguments end up behind t, p and i, so stems from the same millisecond and
    // session can still differ.
    EXPECT_EQ(file_stem("2025-03-01_14-05-09_123", "abc", 3, 4120, 0), "2025-03-01_14-05-09_123-abc-t3-p4120-i0");

    EXPECT_EQ(project_folder("/work/my proj"), "my-proj-" + config::project_key("/work/my proj"));
    // A trailing slash does not empty the folder name, but the key is expected for the path
    // exactly as given, slash included.
    EXPECT_EQ(project_folder("/work/app/"), "app-" + config::project_key("/work/app/"));
    EXPECT_EQ(project_folder(""), "project-" + config::project_key(""));
}

TEST(DatalogNames, TheBaseFolderFollowsTheConfiguredDir) {
    struct Case {
        std::optional<std::string> dir;
        std::filesystem::path want;
    };
    // Unset and blank mean the same. The default text is special: it goes to the data directory
    // /data/.quorvel/datalog, although plain tilde expansion would give /home/u/.quorvel/datalog.
    // Other tilde paths go under the home directory, with either slash, and a relative path goes
    // under the working directory.
    const std::vector<Case> cases{
        {std::nullopt, "/data/.quorvel/datalog"},
        {"   ", "/data/.quorvel/datalog"},
        {"~/.quorvel/datalog", "/data/.quorvel/datalog"},  // the configuration's default
        {"~", "/home/u"},
        {"~/logs", "/home/u/logs"},
        {"~\\logs", "/home/u/logs"},
        {"/var/dl", "/var/dl"},
        {"logs/dl", "/work/p/logs/dl"},
        {"  /var/dl  ", "/var/dl"},
    };
    for (const Case& c : cases) {
        // In order: the configured dir, the working directory, the home directory, the data
        // directory and the product's folder name, which is needed to recognise the default text.
        DatalogPlace place{c.dir, "/work/p", "/home/u", "/data/.quorvel", ".quorvel"};
        EXPECT_EQ(datalog_base(place), c.want) << c.dir.value_or("(none)");
    }
}

TEST(DatalogTexts, TranscriptEntries) {
    EXPECT_EQ(transcript_head("2025-03-01 14:05:09.123", "m1", 200000, "/w", "hi"),
              "# Turn 2025-03-01 14:05:09.123 [build:dev]\n**env:** model=m1, ctx_window=200000, cwd=/w\n\n"
              "## User\n```\nhi\n```\n\n## Agent\n\n");
    EXPECT_EQ(request_line(3, 120, 2), "  _[request: 3msgs \xC2\xB7 120tok \xC2\xB7 2tools]_\n\n");
    // Backticks inside the arguments are escaped, so they cannot close the code span around them.
    EXPECT_EQ(tool_call_line("bash", R"({"command":"echo `date`"})"), "- bash `{\"command\":\"echo \\`date\\`\"}`\n");
    EXPECT_EQ(quoted_reply("Let me look.\nNext."), "  > Let me look.\n  > Next.\n\n");
    EXPECT_EQ(tool_result_entry("read_file", "c1", false, 12, "body"),
              "**Tool result:** `read_file` (`c1`, ok, dur=12ms)\n```\nbody\n```\n\n");
    // Without a duration the dur part disappears instead of showing zero, and an empty body still
    // leaves an empty line between the fences.
    EXPECT_EQ(tool_result_entry("unknown", "c9", true, std::nullopt, ""),
              "**Tool result:** `unknown` (`c9`, error)\n```\n\n```\n\n");
    // Seconds are rounded to one decimal: 1.26 becomes 1.3.
    EXPECT_EQ(stats_entry(2, 3, 1.26, 900, "Stopped"),
              "---\n**Stats:** 2 turns, 3 tool calls, 1.3s, 900 tokens\n**End:** reason=Stopped\n");
    // Seven milliseconds past the epoch tests the zero padding. Only the length and the
    // milliseconds are checked, so the test does not depend on the time zone; 10 for the date, 8
    // for the time, 3 for the milliseconds and 2 separators make 23.
    const TurnTimestamp at = turn_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(7)));
    EXPECT_EQ(at.display.size(), 23u);
    EXPECT_TRUE(at.display.ends_with(".007")) << at.display;
    EXPECT_TRUE(at.file.ends_with("_007")) << at.file;
    // The file form must have neither spaces nor colons, since it becomes part of a file name.
    EXPECT_EQ(at.file.find_first_of(" :"), std::string::npos) << at.file;
}

kernel::Message message(kernel::Role role, std::string text) {
    kernel::Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}

// Follows two requests of one turn through store_request and request_record. The store gives new
// content the next index and returns its lines in new_lines; content it already holds yields the
// old index and no line.
TEST(DatalogRecords, AGrowingHistoryIsStoredOnceAndReferredToByIndex) {
    kernel::ModelRequest first;
    first.messages = {message(kernel::Role::System, "sys"), message(kernel::Role::User, "read it")};
    first.tools = {kernel::ToolDef{"read_file", "reads", R"({"type":"object"})"}};
    ContentStore store;
    StoredRequest one = store_request(store, first);
    EXPECT_EQ(one.message_refs, (Refs{0, 1}));
    EXPECT_EQ(one.tool_refs, (Refs{2}));
    // Stored entries end with a newline, so counting newlines counts entries: two messages and one
    // tool make 3.
    const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    EXPECT_EQ(lines(one.new_lines), 3);
    // Cut at the first newline because the parser rejects text after a complete JSON value.
    auto cas = nlohmann::json::parse(one.new_lines.substr(0, one.new_lines.find('\n')));
    EXPECT_EQ(cas["i"], 0);
    EXPECT_EQ(cas["k"], "m");
    EXPECT_EQ(cas["c"]["text"], "sys");  // the message itself, not a string holding it

    // A copy keeps the tool list equal, so the tool stays at index 2 and is not written again.
    kernel::ModelRequest second = first;
    kernel::Message call = message(kernel::Role::Assistant, "");
    call.tool_calls = {kernel::ToolCall{"c1", "read_file", R"({"path":"a"})"}};
    // The 400 bytes come back below as file_reads, and the 12 bytes of {"path":"a"} as
    // tool_arguments.
    kernel::Message result = message(kernel::Role::Tool, std::string(400, 'r'));
    // Ties the result to the read_file call above.
    result.tool_call_id = "c1";
    second.messages.push_back(call);
    second.messages.push_back(result);
    StoredRequest two = store_request(store, second);
    EXPECT_EQ(two.message_refs, (Refs{0, 1, 3, 4}));
    EXPECT_EQ(two.tool_refs, (Refs{2}));
    EXPECT_EQ(lines(two.new_lines), 2);  // only the two new messages

    // Refs taken over from the previous request match serialising again, and are taken only
    // while the messages are equal.
    ContentStore again;
    (void)store_request(again, first);
    StoredRequest reused = store_request(again, second, first.messages, one.message_refs);
    EXPECT_EQ(reused.message_refs, two.message_refs);
    EXPECT_EQ(reused.new_lines, two.new_lines);
    std::vector<kernel::Message> edited = first.messages;
    edited[0].text = "another system prompt";
    // Refs 99 and 98 do not exist in the store, so either would show up if taken over wrongly.
    // Message 1 is still equal to its counterpart, yet 98 must not be used: reuse stops at the
    // first message that differs.
    EXPECT_EQ(store_request(again, second, edited, Refs{99, 98}).message_refs, two.message_refs);

    const std::uint64_t first_tokens = kernel::message::estimate_tokens(first.messages);
    const std::uint64_t tokens = kernel::message::estimate_tokens(second.messages);
    RequestIdentity id{2, "s1", 3, 9, "m1", 1000, 0};
    // ordered_json keeps keys as they appear in the text; plain nlohmann::json would sort them and
    // hide the order checked next.
    auto record = nlohmann::ordered_json::parse(
        request_record(id, second, two, PreviousRequest{one.message_refs, first_tokens}, tokens));
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "step", "session_id", "turn_id", "request_id", "model",
                                              "context_window", "message_count", "estimated_tokens",
                                              "context_breakdown", "request_delta", "tool_count", "message_refs",
                                              "tool_refs", "options", "cache_epoch"}));
    EXPECT_EQ(record["request_delta"]["common_prefix_messages"], 2);
    EXPECT_EQ(record["request_delta"]["previous_estimated_tokens"], first_tokens);
    // The change is signed in the record, so the unsigned difference is converted before
    // comparing.
    EXPECT_EQ(record["request_delta"]["estimated_token_change"], static_cast<std::int64_t>(tokens - first_tokens));
    // The suffix is whatever follows the common prefix, here the call and its result.
    EXPECT_EQ(record["request_delta"]["suffix_estimated_tokens"],
              kernel::message::estimate_tokens(call) + kernel::message::estimate_tokens(result));
    EXPECT_EQ(record["context_breakdown"]["text_bytes"]["file_reads"], 400);
    EXPECT_EQ(record["context_breakdown"]["text_bytes"]["tool_arguments"], 12);
    EXPECT_EQ(record["context_breakdown"]["estimated_message_tokens"]["file_reads"], kernel::message::estimate_tokens(result));
    EXPECT_EQ(record["options"]["tool_choice"], "Auto");
    // An unset temperature is written as null, not left out.
    EXPECT_TRUE(record["options"]["temperature"].is_null());

    // The first request of a turn has no earlier one: no change figures, no common prefix.
    auto opening = nlohmann::ordered_json::parse(request_record(id, first, one, std::nullopt, first_tokens));
    EXPECT_FALSE(opening["request_delta"].contains("previous_estimated_tokens"));
    EXPECT_EQ(opening["request_delta"]["common_prefix_messages"], 0);
    // With a common prefix of 0 the whole request is suffix.
    EXPECT_EQ(opening["request_delta"]["suffix_estimated_tokens"], first_tokens);
}

// A file that cannot be opened reads as empty text, so an empty result alone does not prove that
// the file exists.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// If stat fails, the zeroed struct yields mode 0, so the caller's comparison fails as well.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(DatalogWriter, CreatesPrivateFilesUnderAFreshStemAndAppendsInOrder) {
    quorvel::testing::ScratchDir scratch;
    const std::filesystem::path dir = scratch / "a" / "b";
    DatalogWriter writer;
    // Neither folder exists yet; this call has to make both, and the two checks below cover the
    // parent as well as the leaf.
    ASSERT_TRUE(writer.open_turn(dir, "earlier", "").get());
    EXPECT_EQ(mode_of(scratch / "a"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    // Occupies just one of the three names that the stem needs.
    quorvel::testing::write_text(dir / "stem.jsonl", "someone else's");
    auto files = writer.open_turn(dir, "stem", "HEAD\n").get();
    ASSERT_TRUE(files);
    EXPECT_EQ(files->transcript, dir / "stem-1.md");  // one of the three existed: the whole stem moves on
    EXPECT_FALSE(std::filesystem::exists(dir / "stem.md"));
    EXPECT_EQ(read_all(dir / "stem.jsonl"), "someone else's");
    writer.append(files->transcript, "one\n");
    writer.append(files->transcript, "two\n");
    writer.append(dir / "stem.jsonl", "never");  // not a file of this writer
    // append gives no sign of completion, so the files are read only after the flush future is
    // ready.
    writer.flush().get();
    EXPECT_EQ(read_all(files->transcript), "HEAD\none\ntwo\n");
    EXPECT_EQ(read_all(dir / "stem.jsonl"), "someone else's");
    for (const auto& path : {files->transcript, files->requests, files->content}) EXPECT_EQ(mode_of(path), 0600u);

    writer.close_files().get();
    // Once the files are closed, an append is dropped and does not reopen the file.
    writer.append(files->transcript, "after close\n");
    writer.flush().get();
    EXPECT_EQ(read_all(files->transcript), "HEAD\none\ntwo\n");

    // A folder that cannot be made answers nothing.
    quorvel::testing::write_text(scratch / "plain", "x");
    // "plain" is a regular file, so no folder can be made beneath it; the future then holds an
    // empty result.
    EXPECT_FALSE(writer.open_turn(scratch / "plain" / "sub", "s", "").get());
}

// Listing the folder opens a descriptor that is counted too. It is there in each call, so two
// counts can still be compared.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(DatalogWriter, KeepsOnlyTheLatestTurnsFilesOpen) {
    quorvel::testing::ScratchDir scratch;
    DatalogWriter writer;
    auto first = writer.open_turn(scratch.path(), "turn-0", "").get();
    ASSERT_TRUE(first);
    writer.flush().get();
    // The baseline already includes the writer's files for one turn, so the later count may equal
    // it but not exceed it.
    const std::size_t with_one_turn = open_descriptors();
    std::optional<TurnFiles> last;
    for (int turn = 1; turn <= 60; ++turn) last = writer.open_turn(scratch.path(), "turn-" + std::to_string(turn), "").get();
    ASSERT_TRUE(last);
    writer.flush().get();
    EXPECT_LE(open_descriptors(), with_one_turn);  // a long session does not pile up descriptors

    // Opening later turns closed the files of turn-0, so this line is dropped and its transcript
    // stays empty.
    writer.append(first->transcript, "late\n");
    writer.append(last->transcript, "now\n");
    writer.flush().get();
    EXPECT_EQ(read_all(first->transcript), "");
    EXPECT_EQ(read_all(last->transcript), "now\n");
}

}  // namespace
}  // namespace quorvel::coding::datalog::datalog_text_test
