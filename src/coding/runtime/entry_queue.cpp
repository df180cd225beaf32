// The entry queue's key equality, its circular buffer and the relay's two lookups.
#include "coding/runtime/entry_queue.hpp"

#include <algorithm>

namespace quorvel::coding::runtime {

namespace entry_key {

bool equals(const EntryKey& a, const EntryKey& b) {
    // The variant's own comparison is the rule: floats compare as floats (NaN unequal, 0 == -0),
    // optionals compare presence then bytes, and different kinds are unequal.
    return a.value_ == b.value_;
}

}  // namespace entry_key

void EntryQueue::grow() {
    const std::size_t capacity = buffer_.empty() ? 4 : buffer_.size() * 2;
    std::vector<QueueEntry> bigger(capacity);
    for (std::size_t i = 0; i < length_; ++i) bigger[i] = std::move((*this)[i]);
    buffer_ = std::move(bigger);
    head_ = 0;
}

void EntryQueue::push_back(QueueEntry entry) {
    if (length_ == buffer_.size()) grow();
    buffer_[slot(length_)] = std::move(entry);
    ++length_;
}

std::pair<std::span<QueueEntry>, std::span<QueueEntry>> EntryQueue::parts() {
    if (length_ == 0) return {};
    const std::size_t first = std::min(length_, buffer_.size() - head_);
    std::span<QueueEntry> all(buffer_);
    return {all.subspan(head_, first), all.subspan(0, length_ - first)};
}

std::pair<std::span<const QueueEntry>, std::span<const QueueEntry>> EntryQueue::parts() const {
    auto [front, back] = const_cast<EntryQueue*>(this)->parts();
    return {front, back};
}

std::vector<QueueEntry> EntryQueue::entries() const {
    std::vector<QueueEntry> out;
    out.reserve(length_);
    for (std::size_t i = 0; i < length_; ++i) out.push_back((*this)[i]);
    return out;
}

QueueEntry* EntryQueue::find_unmarked(std::span<QueueEntry> front, std::span<QueueEntry> back, const EntryKey& key) {
    for (std::span<QueueEntry> run : {front, back}) {
        for (QueueEntry& entry : run) {
            if (!entry.marked && entry.key == key) return &entry;
        }
    }
    return nullptr;
}

QueueEntry* EntryQueue::find_unmarked(const EntryKey& key) {
    auto [front, back] = parts();
    return find_unmarked(front, back, key);
}

void EntryQueue::remove_key(const EntryKey& key) {
    if (!key.is_text()) {
        current.reset();
        return;
    }
    std::size_t index = 0;
    while (index < length_ && !((*this)[index].key == key)) ++index;
    if (index == length_) return;
    const std::size_t after = length_ - index - 1;
    if (index < after) {
        // Fewer entries before the gap: they move one place back and the head follows.
        for (std::size_t i = index; i > 0; --i) (*this)[i] = std::move((*this)[i - 1]);
        (*this)[0] = QueueEntry{};
        head_ = slot(1);
    } else {
        for (std::size_t i = index; i + 1 < length_; ++i) (*this)[i] = std::move((*this)[i + 1]);
        (*this)[length_ - 1] = QueueEntry{};
    }
    --length_;
}

}  // namespace quorvel::coding::runtime
