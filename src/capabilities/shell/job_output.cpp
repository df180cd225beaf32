// The job output ring.
#include "capabilities/shell/job_output.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel::capabilities::shell::background {

// Takes up to three steps: a chunk that fills the ring alone replaces it, otherwise the free space
// is filled first and the rest wraps over the oldest bytes. With capacity 4, "abc" then "de"
// stores "d" at index 3 and "e" at index 0, so `start_` becomes 1 and the kept bytes read "bcde".
void OutputBuffer::append(std::string_view bytes) {
    total_ += bytes.size();
    // With no capacity only the total grows; returning here also keeps the modulo below from
    // dividing by zero.
    if (capacity_ == 0) return;
    if (bytes.size() >= capacity_) {
        ring_.assign(bytes.substr(bytes.size() - capacity_));
        start_ = 0;
        size_ = capacity_;
        return;
    }
    if (size_ < capacity_) {
        // Still filling: the oldest byte is at index 0 and the ring holds exactly `size_` bytes.
        const std::size_t first = std::min(capacity_ - size_, bytes.size());
        ring_.append(bytes.substr(0, first));
        size_ += first;
        bytes.remove_prefix(first);
    }
    std::size_t at = start_;
    while (!bytes.empty()) {
        const std::size_t run = std::min(capacity_ - at, bytes.size());
        std::memcpy(ring_.data() + at, bytes.data(), run);
        bytes.remove_prefix(run);
        at = (at + run) % capacity_;
    }
    if (size_ == capacity_) start_ = at;
}

std::string OutputBuffer::bytes_from(std::uint64_t from) const {
    const std::uint64_t skip = from > first_offset() ? from - first_offset() : 0;
    if (skip >= size_) return {};
    const std::size_t count = size_ - static_cast<std::size_t>(skip);
    const std::size_t begin = (start_ + static_cast<std::size_t>(skip)) % std::max<std::size_t>(capacity_, 1);
    std::string out;
    out.reserve(count);
    // Bounded by `ring_.size()`, not the capacity, as a ring still filling is shorter; the second
    // append then adds nothing.
    const std::size_t first = std::min(count, ring_.size() - begin);
    out.append(ring_, begin, first);
    out.append(ring_, 0, count - first);
    return out;
}

std::string OutputBuffer::whole_characters() const {
    std::string kept = bytes();
    // Nothing was dropped, so leading continuation bytes are the job's own output and stay.
    if (first_offset() == 0) return kept;
    std::size_t cut = 0;
    while (cut < 3 && cut < kept.size() && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) ++cut;
    kept.erase(0, cut);
    return kept;
}

}  // namespace quorvel::capabilities::shell::background
