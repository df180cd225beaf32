// Tests of the body line framer: line breaks, lossy decoding, split chunks and the line cap.
#include "capabilities/provider/line_framer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "capabilities/provider/openai_chat/sse_parser.hpp"

namespace quorvel::capabilities::provider {
namespace {

namespace ev = kernel::provider::event;

std::vector<std::string> lines_of(const std::vector<std::string>& chunks, std::optional<std::string>* rest = nullptr) {
    LineFramer framer;
    std::vector<std::string> lines;
    auto on_line = [&lines](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    for (const auto& c : chunks) EXPECT_TRUE(framer.feed(c, on_line));
    auto last = framer.take_rest();
    if (rest) *rest = last;
    return lines;
}

TEST(LineFramer, SplitsOnLfAndCrlfAcrossChunks) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> want;
        std::optional<std::string> rest;
    } cases[] = {
        {"lf and crlf", {"a\nb\r\nc"}, {"a", "b"}, "c"},
        {"break split from its line", {"ab", "c\r", "\nd\n"}, {"abc", "d"}, std::nullopt},
        {"empty lines kept", {"\n\r\n\n"}, {"", "", ""}, std::nullopt},
        {"only one CR removed", {"x\r\r\n"}, {"x\r"}, std::nullopt},
        {"CR in the middle stays", {"a\rb\n"}, {"a\rb"}, std::nullopt},
        {"last line loses its CR", {"tail\r"}, {}, "tail"},
        {"invalid UTF-8 replaced", {"\xff\xc3", "\xa9\n\xe2\x82\n"}, {"\xEF\xBF\xBD\xC3\xA9", "\xEF\xBF\xBD"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string> rest;
        EXPECT_EQ(lines_of(c.chunks, &rest), c.want) << c.name;
        EXPECT_EQ(rest, c.rest) << c.name;
    }
}

TEST(LineFramer, StopsWhenTheReaderIsDone) {
    LineFramer framer;
    int seen = 0;
    auto first_only = [&seen](std::string_view) { return ++seen < 1; };
    EXPECT_TRUE(framer.feed("a\nb\nc\n", first_only));
    EXPECT_EQ(seen, 1);
}

TEST(LineFramer, ALineOverTheCapFailsAndDropsWhatItHeld) {
    LineFramer framer(10);
    auto none = [](std::string_view) { return true; };
    EXPECT_TRUE(framer.feed("0123456789", none));   // exactly the cap: still waiting
    EXPECT_FALSE(framer.feed("x", none));           // one byte more
    EXPECT_EQ(framer.held_bytes(), 0u);
    LineFramer split(10);
    EXPECT_TRUE(split.feed("01234", none));
    EXPECT_FALSE(split.feed("567890\n", none));  // completed, but eleven bytes long
    // The cap holds however the bytes were cut: a whole long line in one chunk fails the same.
    LineFramer whole(10);
    int seen = 0;
    EXPECT_TRUE(whole.feed("0123456789\n", [&](std::string_view) { return ++seen, true; }));
    EXPECT_FALSE(whole.feed("01234567890\nok\n", [&](std::string_view) { return ++seen, true; }));
    EXPECT_EQ(seen, 1);
}

long max_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A hostile endpoint sending 64 MiB without a line break: one clear error, and the memory held
// stays near the 16 MiB cap instead of growing with the line.
TEST(LineFramer, A64MiBLineEndsTheStreamWithBoundedMemory) {
    openai_compat::SseChunkParser parser({std::make_shared<std::atomic<bool>>(false), "http://127.0.0.1:9/v1", "", 1});
    const std::string chunk(64 << 10, 'x');
    Events events;
    const long before = max_rss_kib();
    std::size_t fed = 0;
    for (; fed < (std::size_t{64} << 20) && !parser.finished(); fed += chunk.size()) parser.feed_bytes(chunk, events);
    const long grown_mib = (max_rss_kib() - before) / 1024;

    ASSERT_EQ(events.size(), 1u);
    const auto* error = std::get_if<ev::Error>(&events[0]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error.code, kLineTooLongCode);
    EXPECT_EQ(error->error.message, kLineTooLongMessage);
    EXPECT_FALSE(error->error.retryable);
    EXPECT_LE(fed, LineFramer::kMaxLineBytes + chunk.size());
    EXPECT_LT(grown_mib, 48) << "the unfinished line was held whole";
}

}  // namespace
}  // namespace quorvel::capabilities::provider
