// The status word: a runtime's generation and phase in one 64-bit value, read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvel::coding::runtime {

// The phases front ends see; the word stores them under other codes (see encode_status).
enum class RuntimePhase : std::uint8_t {
    Idle = 0,
    Running = 1,
    AwaitingAnswer = 2,
    Switching = 3,
    ProviderUnavailable = 4,
    Releasing = 5,
    Stopping = 6,
    Stopped = 7,
};

struct RuntimeStatus {
    std::uint64_t generation = 0;
    RuntimePhase phase = RuntimePhase::Idle;
    bool operator==(const RuntimeStatus&) const = default;
};

// The 3-bit code a phase is stored as, and back.
std::uint8_t phase_code(RuntimePhase phase);
RuntimePhase phase_from_code(std::uint8_t code);

// generation × 8 plus the phase's code; the generation's top three bits do not fit and are lost.
std::uint64_t encode_status(std::uint64_t generation, RuntimePhase phase);
RuntimeStatus decode_status(std::uint64_t word);

// A runtime operation or the way out is under way, so a hand-over has to wait (a turn does not
// stop one: the live view follows it). A runtime that stopped for good is not busy but gone.
bool phase_is_busy(RuntimePhase phase);
// The runtime stopped for good (its final stop publishes this phase); nothing it held can be used.
bool phase_is_final(RuntimePhase phase);

// The shared word: written by the runtime's main task only, read by every handle.
struct StatusWord {
    std::atomic<std::uint64_t> word{0};

    void publish(std::uint64_t generation, RuntimePhase phase) {
        word.store(encode_status(generation, phase), std::memory_order_release);
    }
    RuntimeStatus read() const { return decode_status(word.load(std::memory_order_acquire)); }
};

}  // namespace quorvel::coding::runtime
