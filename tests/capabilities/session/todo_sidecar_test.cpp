// The todo sidecar: its compact file with keys in order, the reading forms and refusals, the size
// limit at both sides, the refused source lists, the layout's file name and position order.
#include "capabilities/session/todo_sidecar.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;

TEST(TodoSidecarCodec, CompactFileKeysInOrderAndOptionalKeysLeftOut) {
    TodoSidecar full{{7, 3}, {{"write parser", "in_progress"}, {"test it", "pending"}}, 12, TodoCallPosition{3, 1, 2}};
    EXPECT_EQ(*encode_todo_sidecar(full),
              R"({"source_seqs":[7,3],"todos":[{"content":"write parser","status":"in_progress"},)"
              R"({"content":"test it","status":"pending"}],"message_count":12,"through":{"turn":3,"round":1,"index":2}})");
    EXPECT_EQ(*decode_todo_sidecar(*encode_todo_sidecar(full)), full);
    EXPECT_EQ(*encode_todo_sidecar(TodoSidecar{}), R"({"todos":[],"message_count":0})");
}

TEST(TodoSidecarCodec, ReadingForms) {
    struct Case {
        const char* text;
        TodoSidecar expected;
    };
    // Missing keys take their defaults, unknown keys are skipped at both levels, and a null
    // "through" equals an absent one. Keys may come in any order, as in the position given index
    // first, and white space around the object is allowed.
    const Case cases[] = {
        {"{}", TodoSidecar{}},
        {R"({"through":null,"message_count":4})", TodoSidecar{{}, {}, 4, std::nullopt}},
        {R"({"todos":[{"status":"done","content":"x","extra":1}],"future":true})",
         TodoSidecar{{}, {{"x", "done"}}, 0, std::nullopt}},
        {R"( {"through":{"index":0,"round":0,"turn":9}} )", TodoSidecar{{}, {}, 0, TodoCallPosition{9, 0, 0}}},
    };
    for (const Case& c : cases) {
        auto decoded = decode_todo_sidecar(c.text);
        ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().to_string();
        EXPECT_EQ(*decoded, c.expected) << c.text;
    }
    // Written back, a null `through` is left out.
    EXPECT_EQ(*encode_todo_sidecar(*decode_todo_sidecar(R"({"through":null})")), R"({"todos":[],"message_count":0})");
}

TEST(TodoSidecarCodec, RefusedFilesAreCorrupt) {
    // The round 4294967296 is 2 to the power 32, one more than 32 bits can hold, so it must be
    // refused and not wrap to 0. An empty file is refused too, although an empty object is
    // accepted.
    const char* refused[] = {
        R"({"todos":[{"content":"x"}]})",                       // an item without a status
        R"({"through":{"turn":1,"round":0}})",                  // a position without an index
        R"({"through":{"turn":1,"round":4294967296,"index":0}})",  // a round beyond 32 bits
        R"({"todos":[],"todos":[]})",                           // a key given twice
        R"({"todos":[]} x)",                                    // text after the object
        R"([1,2])",
        "",
    };
    for (const char* text : refused) {
        auto decoded = decode_todo_sidecar(text);
        ASSERT_FALSE(decoded) << text;
        const auto* corrupt = store_error_as<store_err::Corrupt>(decoded.error());
        ASSERT_NE(corrupt, nullptr) << text << ": " << decoded.error().to_string();
        EXPECT_EQ(corrupt->kind, "todo sidecar");
    }
}

TEST(TodoSidecarCodec, SourceListsThatAreNeverWritten) {
    // Five sources are one too many, since the four checked below are valid. In the second list
    // the zero is at fault and not the falling order, because {7, 3} is encoded without complaint
    // above.
    for (const std::vector<std::uint64_t>& sources :
         {std::vector<std::uint64_t>{1, 2, 3, 4, 5}, std::vector<std::uint64_t>{4, 0}}) {
        auto encoded = encode_todo_sidecar(TodoSidecar{sources, {}, 0, std::nullopt});
        ASSERT_FALSE(encoded);
        // The encoder refuses these itself, before any file is involved, and uses the same error
        // type as the decoder does for bad text.
        EXPECT_EQ(store_error_as<store_err::Corrupt>(encoded.error())->message, "invalid source references");
    }
    EXPECT_TRUE(todo_sources_valid({1, 2, 3, 4}));
}

TEST(TodoSidecarFile, ReadsUpToTheLimitAndRefusesOneByteMore) {
    TempDir dir;
    // A valid file padded with white space to exactly the limit, then one byte more.
    std::string bytes = R"({"todos":[],"message_count":1})";
    // Trailing spaces are legal after the object, so the padding changes the size and nothing
    // else; a refusal can then only come from the limit.
    bytes.resize(kTodoSidecarLimit, ' ');
    write_plain(dir / "s1.todos.json", bytes);
    auto at_limit = read_todo_sidecar(dir.path(), "s1");
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // there was a sidecar. Both must hold before the count is read.
    ASSERT_TRUE(at_limit && *at_limit) << (at_limit ? "" : at_limit.error().to_string());
    EXPECT_EQ((*at_limit)->message_count, 1u);

    write_plain(dir / "s1.todos.json", bytes + " ");
    auto over = read_todo_sidecar(dir.path(), "s1");
    ASSERT_FALSE(over);
    const auto* big = store_error_as<store_err::TooLarge>(over.error());
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->kind, "todo sidecar");
    // 262144 is 256 * 1024, and the reported actual size is the 262145 bytes written above.
    EXPECT_EQ(big->limit, 262144u);
    EXPECT_EQ(big->actual, 262145u);

    // The writer refuses what the reader would refuse, and removes the old file, which no longer
    // describes the list: a later restore would fold newer calls onto it.
    TodoSidecar huge;
    // The content alone is as long as the limit, so the JSON around it pushes the encoding over.
    huge.todos.push_back({std::string(kTodoSidecarLimit, 'x'), "pending"});
    write_plain(dir / "s1.todos.json", "{}");
    EXPECT_FALSE(write_todo_sidecar(dir.path(), "s1", huge));
    EXPECT_FALSE(std::filesystem::exists(dir / "s1.todos.json"));
    // The refused write above removed the file, so it is put back to test the second reason for
    // refusal, a list of five sources.
    write_plain(dir / "s1.todos.json", "{}");
    EXPECT_FALSE(write_todo_sidecar(dir.path(), "s1", TodoSidecar{{1, 2, 3, 4, 5}, {}, 0, std::nullopt}));
    EXPECT_FALSE(std::filesystem::exists(dir / "s1.todos.json"));
}

TEST(TodoSidecarFile, LayoutNameMissingFileAndPrivateWrites) {
    TempDir dir;
    // Calling value() asserts success first, so this checks for an empty sidecar. The next check
    // looks at the outer result and expects an error.
    EXPECT_FALSE(read_todo_sidecar(dir.path(), "s1").value()) << "no file is no sidecar";
    EXPECT_FALSE(read_todo_sidecar(dir.path(), "../x")) << "an invalid id fails at the path";

    const TodoSidecar sidecar{{}, {{"a", "completed"}}, 2, TodoCallPosition{1, 1, 0}};
    ASSERT_TRUE(write_todo_sidecar(dir.path(), "s1", sidecar));
    EXPECT_TRUE(std::filesystem::exists(dir / "s1.todos.json")) << "legacy layout without an index";
    struct stat st {};
    ASSERT_EQ(::stat((dir / "s1.todos.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must allow only the
    // owner to read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    write_plain(dir / "s2.index", "{}");
    ASSERT_TRUE(write_todo_sidecar(dir.path(), "s2", sidecar));
    EXPECT_TRUE(std::filesystem::exists(dir / "s2.todos"));
    EXPECT_EQ(*read_todo_sidecar(dir.path(), "s2"), sidecar);

    // The link points to a sidecar that reads well under its own name, so the refusal is due to
    // the link and not to the content.
    ASSERT_TRUE(sh("ln -s " + quote(dir / "s1.todos.json") + " " + quote(dir / "s3.todos.json")));
    EXPECT_FALSE(read_todo_sidecar(dir.path(), "s3")) << "a link in the sidecar's place is refused";
}

// Turn weighs more than round and round more than index: {2, 9, 9} sorts before {3, 0, 0} despite
// its larger later fields. The parentheses keep the macro from splitting its arguments at the
// commas inside the braces.
TEST(TodoSidecarPosition, OrderedByTurnRoundIndex) {
    EXPECT_LT((TodoCallPosition{3, 0, 5}), (TodoCallPosition{3, 1, 0}));
    EXPECT_LT((TodoCallPosition{2, 9, 9}), (TodoCallPosition{3, 0, 0}));
    EXPECT_LT((TodoCallPosition{3, 1, 0}), (TodoCallPosition{3, 1, 1}));
}

}  // namespace
}  // namespace quorvel::capabilities::session
