// The keyed entry queue: key equality, the unmarked lookup and removal, over a buffer that wraps.
#include "coding/runtime/entry_queue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::coding::runtime {
namespace {

// Pins the entry queue's contract on a ring buffer whose content wraps past the end of its
// storage. One helper first drives the buffer's head close to the end, so the entries under test
// lie in two separate parts; another joins these parts again for comparison with the queue's own
// listing. The tests build on each other: key equality comes first, because lookup and removal
// both match by it, then lookup of unmarked entries, removal by key, and growth while wrapped.
// Keys come in three kinds: number, text that may be absent, and kind byte.
constexpr float kEntryNan = std::numeric_limits<float>::quiet_NaN();

EntryKey entry_text_key(const char* text) { return EntryKey::text(std::string(text)); }
const EntryKey kAbsentTextKey = EntryKey::text(std::nullopt);

// A queue whose head sits two places before the end of its eight-slot buffer, holding `entries`
// in order: from the third entry on they wrap to the buffer's start.
EntryQueue wrapped_entry_queue(const std::vector<QueueEntry>& entries) {
    EntryQueue queue;
    // Eight fillers occupy all eight slots, so the removals that follow decide where the head
    // comes to rest.
    for (int i = 0; i < 8; ++i) queue.push_back(QueueEntry{EntryKey::text("filler " + std::to_string(i)), false});
    // The first six removals each take the oldest filler and move the head on to slot 6. Filler 7
    // goes before filler 6 so that the head stays there; changing this order can shift the split
    // between the two parts that the tests count on.
    for (int i : {0, 1, 2, 3, 4, 5, 7, 6}) queue.remove_key(EntryKey::text("filler " + std::to_string(i)));
    // A fatal ASSERT needs a function returning void, so this helper can only use EXPECT.
    EXPECT_TRUE(queue.empty());
    for (const QueueEntry& entry : entries) queue.push_back(entry);
    return queue;
}

std::vector<QueueEntry> joined_entry_parts(const EntryQueue& queue) {
    // The first part holds the older entries, so appending the second one to it gives arrival
    // order, which must agree with entries().
    auto [front, back] = queue.parts();
    std::vector<QueueEntry> out(front.begin(), front.end());
    out.insert(out.end(), back.begin(), back.end());
    return out;
}

TEST(EntryQueueTest, KeysAreEqualOnlyWithinTheirKind) {
    struct Case {
        const char* name;
        EntryKey a;
        EntryKey b;
        bool equal;
    };
    // Numbers compare as floats, not by their bits: 0.0 equals -0.0 although their bits differ,
    // and a NaN differs even from itself. An absent text equals another absent text but not the
    // empty one, and keys of different kinds stay unequal even where their values look alike, as
    // with kind 1 and number 1.0.
    const Case cases[] = {
        {"same number", EntryKey::number(0.9f), EntryKey::number(0.9f), true},
        {"zero and minus zero", EntryKey::number(0.0f), EntryKey::number(-0.0f), true},
        {"NaN with the same bits", EntryKey::number(kEntryNan), EntryKey::number(kEntryNan), false},
        {"both texts absent", kAbsentTextKey, kAbsentTextKey, true},
        {"absent and empty text", kAbsentTextKey, entry_text_key(""), false},
        {"same bytes", entry_text_key("focus"), entry_text_key("focus"), true},
        {"case differs", entry_text_key("Focus"), entry_text_key("focus"), false},
        {"same kind byte", EntryKey::kind(1), EntryKey::kind(1), true},
        {"kind byte and number", EntryKey::kind(1), EntryKey::number(1.0f), false},
        {"kind byte and its digit", EntryKey::kind(1), entry_text_key("1"), false},
        {"number and absent text", EntryKey::number(0.0f), kAbsentTextKey, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entry_key::equals(c.a, c.b), c.equal);
        // Asked the other way round as well, since equality has to be symmetric across kinds.
        EXPECT_EQ(entry_key::equals(c.b, c.a), c.equal);
    }
}

TEST(EntryQueueTest, FindUnmarkedWalksTheFrontPartThenTheWrappedPart) {
    EntryQueue queue = wrapped_entry_queue({{entry_text_key("a"), true},
                                            {entry_text_key("b"), false},
                                            {entry_text_key("a"), false},
                                            {kAbsentTextKey, true},
                                            {kAbsentTextKey, false},
                                            {EntryKey::number(kEntryNan), false}});
    // Six entries from slot 6 on fill slots 6 and 7, then 0 to 3. Without this split the lookups
    // below would pass without crossing the wrap.
    ASSERT_EQ(queue.parts().first.size(), 2U);
    ASSERT_EQ(queue.parts().second.size(), 4U);

    struct Case {
        const char* name;
        EntryKey key;
        int index;  // -1: none
    };
    // Key "a" shows both rules at once: its entry at index 0 is marked and passed over, and the
    // match is index 2, the first slot of the wrapped part. The NaN entry at index 5 is unmarked,
    // yet no key can find it.
    const Case cases[] = {
        {"marked first, unmarked one in the wrapped part", entry_text_key("a"), 2},
        {"unmarked in the front part", entry_text_key("b"), 1},
        {"absent text skips the marked one", kAbsentTextKey, 4},
        {"empty text is not the absent one", entry_text_key(""), -1},
        {"NaN matches nothing, not even a NaN entry", EntryKey::number(kEntryNan), -1},
        {"a kind key matches no text", EntryKey::kind(0), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueEntry* found = queue.find_unmarked(c.key);
        if (c.index < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            // Comparing addresses rather than values tells apart entries that share a key, and
            // shows that the result points into the queue and not to a copy.
            EXPECT_EQ(found, &queue[static_cast<std::size_t>(c.index)]);
        }
    }
}

TEST(EntryQueueTest, RemoveKeyKeepsTheOthersInOrderOnAWrappedBuffer) {
    const QueueEntry a1{entry_text_key("a"), true};
    const QueueEntry b{entry_text_key("b"), false};
    const QueueEntry absent{kAbsentTextKey, false};
    const QueueEntry a2{entry_text_key("a"), false};
    const QueueEntry empty{entry_text_key(""), true};
    const QueueEntry e{entry_text_key("e"), false};
    const std::vector<QueueEntry> start = {a1, b, absent, a2, empty, e};

    struct Case {
        const char* name;
        EntryKey key;
        std::vector<QueueEntry> left;
        bool current_kept;
    };
    // A text key takes out its oldest entry, marked or not: "a" removes a1 and leaves a2. The two
    // middle cases have fewer entries before the gap (index 2 of 6) or after it (index 4), so
    // closing the gap is tried from either end.
    const Case cases[] = {
        {"the older of two equal keys", entry_text_key("a"), {b, absent, a2, empty, e}, true},
        {"middle, nearer the front", kAbsentTextKey, {a1, b, a2, empty, e}, true},
        {"middle, nearer the back", entry_text_key(""), {a1, b, absent, a2, e}, true},
        {"the last entry", entry_text_key("e"), {a1, b, absent, a2, empty}, true},
        {"a text that is not queued", entry_text_key("zzz"), start, true},
        {"a number clears only the current slot", EntryKey::number(0.9f), start, false},
        {"a kind clears only the current slot", EntryKey::kind(1), start, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntryQueue queue = wrapped_entry_queue(start);
        // The slot holds kind 0, which no case removes by name. That number 0.9 and kind 1 still
        // clear it shows that it is emptied without comparing keys.
        queue.current = EntryKey::kind(0);
        queue.remove_key(c.key);
        EXPECT_EQ(queue.entries(), c.left);
        EXPECT_EQ(joined_entry_parts(queue), c.left);
        EXPECT_EQ(queue.current.has_value(), c.current_kept);
        // The queue stays usable: an append lands after the survivors.
        queue.push_back(QueueEntry{entry_text_key("new"), false});
        // Fatal, because the next line indexes the last element and would read out of range if the
        // append were lost.
        ASSERT_EQ(queue.size(), c.left.size() + 1);
        EXPECT_EQ(queue[c.left.size()].key, entry_text_key("new"));
    }
}

TEST(EntryQueueTest, GrowingAWrappedBufferKeepsArrivalOrder) {
    std::vector<QueueEntry> expected;
    for (int i = 0; i < 7; ++i) expected.push_back(QueueEntry{EntryKey::text("op " + std::to_string(i)), i % 2 == 0});
    EntryQueue queue = wrapped_entry_queue(expected);
    // Seven entries already lie wrapped, two at the end and five at the start. The eighth fills
    // the last free slot and the ninth forces the buffer to grow, which must put both parts back
    // in order.
    for (int i = 7; i < 12; ++i) {
        expected.push_back(QueueEntry{EntryKey::text("op " + std::to_string(i)), false});
        queue.push_back(expected.back());
    }
    // Only a lower bound is checked, so the growth factor may change without breaking the test.
    EXPECT_GE(queue.capacity(), 12U);
    EXPECT_EQ(queue.entries(), expected);
    EXPECT_EQ(joined_entry_parts(queue), expected);
}

}  // namespace
}  // namespace quorvel::coding::runtime
