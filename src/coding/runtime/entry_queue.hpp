// EntryQueue: the engine operations the event relay saw announced and not yet finished, keyed by
// what they belong to, in a circular buffer beside one current slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::coding::runtime {

class EntryKey;

namespace entry_key {
// Same kind and: numbers equal as floats (a NaN equals nothing, 0 equals -0); texts both absent
// or both present and byte-equal; kind bytes equal.
bool equals(const EntryKey& a, const EntryKey& b);
}  // namespace entry_key

// A number (a context utilization), an optional text (a request's text), or a kind byte.
class EntryKey {
public:
    // The number 0; what a free slot of the buffer holds.
    EntryKey() = default;
    static EntryKey number(float value) { return EntryKey(Value(std::in_place_index<0>, value)); }
    static EntryKey text(std::optional<std::string> value) {
        return EntryKey(Value(std::in_place_index<1>, std::move(value)));
    }
    static EntryKey kind(std::uint8_t value) { return EntryKey(Value(std::in_place_index<2>, value)); }

    bool is_text() const { return value_.index() == 1; }
    const std::optional<std::string>* text_value() const { return std::get_if<1>(&value_); }

    friend bool entry_key::equals(const EntryKey& a, const EntryKey& b);

private:
    using Value = std::variant<float, std::optional<std::string>, std::uint8_t>;
    explicit EntryKey(Value value) : value_(std::move(value)) {}
    Value value_;
};

inline bool operator==(const EntryKey& a, const EntryKey& b) { return entry_key::equals(a, b); }

struct QueueEntry {
    EntryKey key;
    bool marked = false;
    bool operator==(const QueueEntry&) const = default;
};

class EntryQueue {
public:
    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    std::size_t capacity() const { return buffer_.size(); }

    void push_back(QueueEntry entry);
    QueueEntry& operator[](std::size_t index) { return buffer_[slot(index)]; }
    const QueueEntry& operator[](std::size_t index) const { return buffer_[slot(index)]; }

    // The entries front to back as two runs of the buffer: from the head up to the buffer's end,
    // then the wrapped run from its start (empty unless the queue wraps).
    std::pair<std::span<QueueEntry>, std::span<QueueEntry>> parts();
    std::pair<std::span<const QueueEntry>, std::span<const QueueEntry>> parts() const;
    std::vector<QueueEntry> entries() const;

    // The first entry of `front` then `back`, in order, that is not marked and whose key equals
    // `key`; null when there is none.
    static QueueEntry* find_unmarked(std::span<QueueEntry> front, std::span<QueueEntry> back, const EntryKey& key);
    QueueEntry* find_unmarked(const EntryKey& key);

    // A number or kind key clears `current`. A text key removes the oldest entry equal to it, moving
    // the shorter side of the gap one place, so the rest keep their order; nothing when none is equal.
    void remove_key(const EntryKey& key);

    std::optional<EntryKey> current;

private:
    std::size_t slot(std::size_t index) const { return (head_ + index) % buffer_.size(); }
    void grow();

    std::vector<QueueEntry> buffer_;
    std::size_t head_ = 0;
    std::size_t length_ = 0;
};

}  // namespace quorvel::coding::runtime
