// The `chat-options` row: the person's reasoning effort, output limit, temperature and
// reasoning-loop guard on every model request that does not state its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/request.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::chat_options {

// The reasoning-loop detector's parameters as configured; a key it does not know is an error.
struct ReasoningLoopRecord {
    bool enabled = true;
    std::uint64_t min_period = 32;
    std::uint64_t max_period = 1024;
    std::uint64_t min_repeats = 4;
    std::uint64_t min_repeated_chars = 1024;

    static constexpr std::string_view kName = "ReasoningLoopConfig";
    static constexpr bool kRefuseUnknown = true;
    template <class F>
    static void fields(F& f) {
        f("enabled", &ReasoningLoopRecord::enabled);
        f("min_period", &ReasoningLoopRecord::min_period);
        f("max_period", &ReasoningLoopRecord::max_period);
        f("min_repeats", &ReasoningLoopRecord::min_repeats);
        f("min_repeated_chars", &ReasoningLoopRecord::min_repeated_chars);
    }
};

struct ChatOptionsRow {
    std::optional<std::string> reasoning_effort;  // a word that is no effort level counts as unset
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<ReasoningLoopRecord> reasoning_loop_guard;

    static constexpr std::string_view kName = "ChatOptionsRow";
    template <class F>
    static void fields(F& f) {
        f("reasoning_effort", &ChatOptionsRow::reasoning_effort);
        f("max_tokens", &ChatOptionsRow::max_tokens);
        f("temperature", &ChatOptionsRow::temperature);
        f("reasoning_loop_guard", &ChatOptionsRow::reasoning_loop_guard);
    }
};

// What the row puts on requests: the configuration with the effort word read.
kernel::ChatOptions configured_options(const ChatOptionsRow& row);

// Sets every option `options` leaves unset to its configured value; stated ones stay.
void fill_unset(kernel::ChatOptions& options, const kernel::ChatOptions& configured);

std::shared_ptr<plexus::Plugin> chat_options_row();

}  // namespace quorvel::coding::chat_options
