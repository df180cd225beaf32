// A background job's captured output: its newest bytes in a fixed ring, and how many it ever wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::capabilities::shell::background {

inline constexpr std::size_t kJobOutputCap = 262144;

// Both streams interleaved in arrival order, undecoded. Appending never moves kept bytes: once
// the ring is full, new bytes overwrite the oldest in place.
class OutputBuffer {
public:
    explicit OutputBuffer(std::size_t capacity = kJobOutputCap) : capacity_(capacity) {}

    void append(std::string_view bytes);

    // Every byte ever appended.
    std::uint64_t total() const { return total_; }
    // Bytes kept now, at most the capacity.
    std::size_t size() const { return size_; }
    // The absolute offset (from the job's start) of the first kept byte.
    std::uint64_t first_offset() const { return total_ - size_; }
    // The kept bytes from absolute offset `from` on; an offset before the first kept byte gives
    // every kept byte.
    std::string bytes_from(std::uint64_t from) const;
    std::string bytes() const { return bytes_from(0); }
    // The kept bytes without the rest of a UTF-8 character whose start the ring has dropped: a
    // decoder given such a stray byte first may read the whole text in another encoding.
    std::string whole_characters() const;

private:
    std::size_t capacity_;
    std::string ring_;       // grows to the capacity, then wraps
    std::size_t start_ = 0;  // index of the oldest kept byte
    std::size_t size_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace quorvel::capabilities::shell::background
