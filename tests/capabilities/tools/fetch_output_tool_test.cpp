// fetch_output: byte windows of a saved artifact on character boundaries, their footers, and the
// files it refuses to read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include <nlohmann/json.hpp>

#include "capabilities/support/temp_tree.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/fetch_output_tool.hpp"

namespace quorvel::capabilities::tools {
namespace {

using artifacts::SessionArtifactStore;

std::string unavailable_text(const std::string& id) {
    return "Artifact " + id +
           " is no longer available (truncated captures don't survive across machines or after cleanup). Re-run the "
           "original command to regenerate its output.";
}

// The range is half-open: start is included, end is not. The same end is offered as the next
// offset, so following the footer neither skips nor repeats a byte.
std::string more_footer(std::size_t start, std::size_t end, std::size_t total, const std::string& id) {
    return "\n\n[showing bytes " + std::to_string(start) + "–" + std::to_string(end) + " of " + std::to_string(total) +
           "; call fetch_output(artifact_id=\"" + id + "\", offset=" + std::to_string(end) + ") for more]";
}

// Used when the window reaches the total; it offers no further offset.
std::string end_footer(std::size_t start, std::size_t end, std::size_t total) {
    return "\n\n[showing bytes " + std::to_string(start) + "–" + std::to_string(end) + " of " + std::to_string(total) +
           " (end)]";
}

class FetchOutput : public ::testing::Test {
protected:
    // gtest's ASSERT macros need a void function, so a failed store is recorded with EXPECT and an
    // empty id is returned instead of dereferencing an empty optional.
    std::string save(const std::string& text) {
        auto id = artifacts::store_output_artifact(store_, text);
        EXPECT_TRUE(id.has_value());
        return id ? *id : std::string();
    }
    // Takes the argument text as it is, so tests can send malformed JSON or duplicate keys that a
    // json object could not hold.
    kernel::ToolResult fetch(const std::string& arguments) {
        return output_artifact::fetch_output_call(store_, arguments);
    }
    // A braced list of key and value pairs converts to a JSON object, so callers can write
    // {{"offset", 5}}; the id is added to a copy.
    kernel::ToolResult fetch(const std::string& id, const nlohmann::json& extra) {
        nlohmann::json arguments = extra;
        arguments["artifact_id"] = id;
        return fetch(arguments.dump());
    }

    // Must stay declared before store_, whose initializer uses it; members are built in this order
    // and destroyed in reverse.
    testing::TempTree tree_;
    SessionArtifactStore store_{tree_ / "artifacts"};
};

TEST_F(FetchOutput, ReadsAHundredThousandBytesInTwoCalls) {
    std::string text;
    // Counting numbers make the content differ along its length, so a window shifted by a few
    // bytes would not compare equal.
    for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i) + "\n";
    // The loop adds whole numbers and can overshoot, so the text is cut to exactly 100000 bytes.
    text.resize(100000);
    const std::string id = save(text);
    const kernel::ToolResult first = fetch(id, nlohmann::json::object());
    EXPECT_FALSE(first.is_error);
    EXPECT_EQ(first.output, text.substr(0, 65536) + more_footer(0, 65536, 100000, id));
    const kernel::ToolResult second = fetch(id, {{"offset", 65536}});
    EXPECT_EQ(second.output, text.substr(65536) + end_footer(65536, 100000, 100000));
    // 100000 − 65536 = 34464 bytes are left for the second call.
    EXPECT_EQ(second.output.size() - end_footer(65536, 100000, 100000).size(), 34464u);
}

// In the text, "b" is a literal of its own because b is a hex digit and would otherwise be taken
// into the \x80 escape.
TEST_F(FetchOutput, WindowsMoveToCharacterBoundaries) {
    // "aé€😀b": a(0) é(1–2) €(3–5) 😀(6–9) b(10), then more text.
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "b" + std::string(20, 'z');
    const std::string id = save(text);
    // 1 + 2 + 3 + 4 + 1 + 20 = 31 bytes.
    const std::size_t total = text.size();
    struct Case {
        std::uint64_t offset;
        std::uint64_t limit;
        std::string expected;
    };
    // The end is counted from the requested offset, not from the moved start: {7, 10} ends at 17
    // although its text begins at 10, so it returns 7 bytes rather than 10. Skipping forward in
    // {7, 3} would leave nothing to show, hence the raw bytes there. An offset of 500 is clamped
    // to the total, giving 31–31 of 31.
    const Case cases[] = {
        // starts inside é: one byte skipped, the footer's start moves with it
        {2, 4, "\xe2\x82\xac" + more_footer(3, 6, total, id)},
        // ends inside 😀 with more after it: stops before it; continue at its first byte
        {0, 8, "a\xc3\xa9\xe2\x82\xac" + more_footer(0, 6, total, id)},
        // starts inside 😀 (three continuation bytes skipped)
        {7, 10, "b" + std::string(6, 'z') + more_footer(10, 17, total, id)},
        // a window made only of continuation bytes keeps its raw bytes, each decoding to U+FFFD
        {7, 3, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" + more_footer(7, 10, total, id)},
        {0, 10, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + more_footer(0, 10, total, id)},
        // past the end: empty text, end footer
        {500, 10, end_footer(total, total, total)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fetch(id, {{"offset", c.offset}, {"limit", c.limit}}).output, c.expected)
            << c.offset << "+" << c.limit;
}

TEST_F(FetchOutput, ACharacterCutAtTheVeryEndStaysAndDecodesToAReplacement) {
    const std::string text = "ok\xe2\x82";  // "€" missing its last byte
    // Written straight into the store's directory under a name shaped like an id, so no save() is
    // needed and the id is known.
    tree_.file("artifacts/00000000000000aa", text);
    // Nothing follows the cut character, so the window keeps it instead of stopping before it. Its
    // two bytes become one U+FFFD, and the footer counts the 4 stored bytes, not the 5 returned.
    EXPECT_EQ(fetch("00000000000000aa", nlohmann::json::object()).output, "ok\xef\xbf\xbd" + end_footer(0, 4, 4));
}

TEST_F(FetchOutput, LimitZeroOrNullOrLargeMeansOnePageAndSmallLimitsHold) {
    // Longer than one 65536-byte page, so each limit below stops short of the end and gets the
    // "for more" footer.
    const std::string text(70000, 'k');
    const std::string id = save(text);
    struct Case {
        // Held as json so that the table can mix numbers with null.
        nlohmann::json limit;
        std::size_t end;
    };
    // 65535 checks that a limit just under the page size is honoured and not rounded up.
    const Case cases[] = {{0, 65536}, {nullptr, 65536}, {1000000, 65536}, {10, 10}, {65535, 65535}};
    for (const Case& c : cases) {
        const kernel::ToolResult out = fetch(id, {{"limit", c.limit}});
        EXPECT_EQ(out.output, std::string(c.end, 'k') + more_footer(0, c.end, 70000, id)) << c.limit.dump();
    }
}

TEST_F(FetchOutput, BadIdsAndPlantedEntriesAreNoLongerAvailable) {
    tree_.file("secret", "private key material");
    // The link has a well-formed id and an existing target, so it is refused for being a link and
    // not for being absent.
    tree_.link("artifacts/0123456789abcdef", tree_ / "secret");
    tree_.dir("artifacts");
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // hang this test. The assertion is fatal because without the FIFO its id would only repeat the
    // missing-file case.
    ASSERT_EQ(::mkfifo((tree_ / "artifacts/fedcba9876543210").c_str(), 0600), 0);
    // In order: uppercase hex, one digit short, a path out of the store, a well-formed id with no
    // file, the link and the FIFO.
    const std::string ids[] = {"0123456789ABCDEF", "0123456789abcde", "../secret", "1111111111111111",
                               "0123456789abcdef", "fedcba9876543210"};
    for (const std::string& id : ids) {
        const kernel::ToolResult out = fetch(id, nlohmann::json::object());
        EXPECT_TRUE(out.is_error) << id;
        // One text serves all six, so the reply does not tell a malformed id from a missing or
        // refused entry.
        EXPECT_EQ(out.output, unavailable_text(id));
    }
}

// Unlike the link and the FIFO, a directory gets the system's error text, not the "no longer
// available" reply.
TEST_F(FetchOutput, ADirectoryUnderAnIdIsAReadFailure) {
    tree_.dir("artifacts/abcdefabcdefabcd");
    const kernel::ToolResult out = fetch("abcdefabcdefabcd", nlohmann::json::object());
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.output, "fetch_output failed: Is a directory");
}

TEST_F(FetchOutput, ArgumentsThatDoNotReadAreRefused) {
    // The duplicate key case matters because a plain nlohmann parse would quietly keep the last
    // value.
    const std::string cases[] = {
        R"({})", R"({"artifact_id": 7})", R"({"artifact_id": "a", "offset": -1})",
        R"({"artifact_id": "a", "limit": "ten"})", R"({"artifact_id": "a", "artifact_id": "b"})", R"(not json)",
    };
    for (const std::string& arguments : cases) {
        const kernel::ToolResult out = fetch(arguments);
        EXPECT_TRUE(out.is_error) << arguments;
        // Only the prefix is fixed; the detail after it may vary with the kind of error.
        EXPECT_TRUE(out.output.starts_with("invalid fetch_output args: ")) << out.output;
    }
    // Keys it does not know are ignored.
    EXPECT_EQ(fetch(R"({"artifact_id": "0000000000000000", "page": 2})").output, unavailable_text("0000000000000000"));
}

TEST(FetchOutputTool, DescribesItselfAsAReadOnlyToolThatKeepsItsOutput) {
    // The directory need not exist: the checks below ask only for the tool's properties and fetch
    // nothing.
    FetchOutputTool tool(std::make_shared<const SessionArtifactStore>(SessionArtifactStore{"/nowhere"}));
    EXPECT_EQ(tool.name(), "fetch_output");
    EXPECT_TRUE(tool.is_read_only());
    EXPECT_TRUE(tool.keeps_full_output());
    EXPECT_TRUE(tool.is_parallel_safe("{}"));
    EXPECT_FALSE(tool.is_mutating("{}"));
    // The key is the argument text unchanged.
    EXPECT_EQ(tool.permission_key(R"({"artifact_id":"x"})"), R"({"artifact_id":"x"})");
    // Comparing the dump fixes key order as well as content. "type" comes before "properties",
    // which nlohmann's default sorted object would not produce, so the schema must keep insertion
    // order. The raw strings use the delimiter j because the text itself contains a parenthesis
    // followed by a quote.
    EXPECT_EQ(tool.input_schema().dump(),
              R"j({"type":"object","properties":{"artifact_id":{"type":"string","description":"id from a )j"
              R"j(truncation marker"},"offset":{"type":"integer","description":"byte offset to start at (default )j"
              R"j(0)"},"limit":{"type":"integer","description":"max bytes to return (default/max 65536)"}},)j"
              R"j("required":["artifact_id"]})j");
}

}  // namespace
}  // namespace quorvel::capabilities::tools
