// The job output ring against the plain rule it stands for: keep the newest bytes, count them all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capabilities/shell/job_output.hpp"

namespace quorvel::capabilities::shell::background {
namespace {

// Compares the output ring with a plain string that keeps every byte written. After each append
// the newest bytes, the total count, the offset of the oldest kept byte and reads from every
// offset must agree with what the string gives. A second test covers the text form, where a cut
// may have split a UTF-8 character. Appends are chosen to stay below, meet and pass the capacity,
// since wrapping is where the positions can go wrong.
struct RingCase {
    const char* name;
    std::size_t capacity;
    std::vector<std::size_t> appends;  // sizes of successive appends
};

TEST(JobOutputBuffer, KeepsTheNewestBytesAcrossEveryWrapAndReadsFromAnyOffset) {
    const std::vector<RingCase> cases = {
        {"under the capacity", 8, {3, 2}},
        {"exactly full", 8, {5, 3}},
        {"one past full", 8, {8, 1}},
        {"wraps inside an append", 8, {6, 5}},
        {"wraps several times", 8, {3, 7, 7, 7, 1}},
        {"append longer than the capacity", 8, {2, 19}},
        {"append of exactly the capacity after a wrap", 8, {5, 5, 8, 2}},
        {"empty appends", 8, {0, 4, 0, 9, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputBuffer buffer(c.capacity);
        std::string all;
        char next = 'a';
        for (std::size_t size : c.appends) {
            std::string bytes;
            // The letters run on from one append to the next and repeat only after 26, more than
            // the 8 bytes kept, so a byte in the wrong place always shows.
            for (std::size_t i = 0; i < size; ++i, next = next == 'z' ? 'a' : static_cast<char>(next + 1)) {
                bytes += next;
            }
            all += bytes;
            buffer.append(bytes);
            // The min keeps the subtraction from going below zero while the ring is not full. For
            // appends of 6 and 5 the total is 11, the last 8 bytes stay and the first offset is 3.
            const std::string kept = all.substr(all.size() - std::min(all.size(), c.capacity));
            ASSERT_EQ(buffer.total(), all.size());
            ASSERT_EQ(buffer.bytes(), kept);
            ASSERT_EQ(buffer.first_offset(), all.size() - kept.size());
            // Goes one past the end on purpose. Offsets older than the ring start at its first
            // byte, and those at or after the end give an empty string; the model tests for that
            // because substr throws beyond the size.
            for (std::uint64_t from = 0; from <= all.size() + 1; ++from) {
                const std::uint64_t start = std::max<std::uint64_t>(from, buffer.first_offset());
                const std::string expected = start >= all.size() ? "" : all.substr(start);
                ASSERT_EQ(buffer.bytes_from(from), expected) << "from " << from;
            }
        }
    }
}

// Up to three leading continuation bytes go, the most a cut can leave of a four-byte character,
// and only if the ring dropped something. "x\xC3\xBC" with "abcde" is 8 bytes, so the ring of 6
// starts at \xBC, and "abcde" remains.
TEST(JobOutputBuffer, WholeCharactersDropOnlyWhatTheCutLeftOfACharacter) {
    struct Case {
        const char* name;
        // Literals are split after a hex escape because letters such as "a" or "b" would otherwise
        // be read as more hex digits.
        std::string written;
        std::string expected;
    };
    // A ring of 6 bytes.
    const std::vector<Case> cases = {
        {"nothing dropped keeps a leading stray byte", "\xA9" "abc", "\xA9" "abc"},
        {"cut after the lead byte of two", "x\xC3\xBC" "abcde", "abcde"},
        {"cut inside a four-byte character", "\xF0\x9F\x98\x80" "abcd", "abcd"},
        {"cut after the third byte of four", "\xF0\x9F\x98\x80" "abcde", "abcde"},
        {"cut on a boundary", "ab\xC3\xBC" "cd\xC3\xBC", "\xC3\xBC" "cd\xC3\xBC"},
        {"at most three stray bytes go", "x\x80\x80\x80\x80" "ab", "\x80" "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputBuffer buffer(6);
        buffer.append(c.written);
        EXPECT_EQ(buffer.whole_characters(), c.expected);
    }
}

}  // namespace
}  // namespace quorvel::capabilities::shell::background
