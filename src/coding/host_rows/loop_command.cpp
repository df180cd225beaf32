// `/loop` over the runtime's command host: an optional leading interval, then the task.
#include "coding/host_rows/loop_command.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "coding/host_rows/coding_command.hpp"
#include "coding/host_rows/command_words.hpp"
#include "coding/host_rows/goal_command.hpp"

namespace quorvel::coding::host_rows {

namespace loop_command_detail {

// Turns the text typed after `/loop` into a call on the runtime's command host. LoopCommand::run
// first handles the empty, help, status and stop forms, then tries the first word as an interval
// through interval_seconds and parse_count, and takes what remains as the task. A first word that
// is no valid interval is not an error: it stays part of the task. Problems with the input come
// back as invalid_input errors, while host errors are passed on unchanged.
Error loop_refusal(std::string text) { return Error(ErrorKind::invalid_input, std::move(text)); }

// An unsigned 32-bit decimal number with an optional leading "+" and nothing else.
std::optional<std::uint32_t> parse_count(std::string_view text) {
    // One plus is dropped: "+5" reads as 5, but "++5" still fails the digit check below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // all_of is true for an empty range, so the empty test is what rejects "" and a lone "+".
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still be too large: "4294967296" is one past the 32-bit maximum and yields
    // nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The seconds a token such as "5m" stands for, when it is an interval within the bounds.
std::optional<std::uint32_t> interval_seconds(std::string_view token) {
    // back() on an empty view is undefined, so this test has to come first.
    if (token.empty()) return std::nullopt;
    std::uint64_t unit = 0;
    switch (token.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        default: return std::nullopt;
    }
    const std::optional<std::uint32_t> count = parse_count(token.substr(0, token.size() - 1));
    if (!count) return std::nullopt;
    const std::uint64_t seconds = *count * unit;  // at most 2^32 * 3600: no overflow in 64 bits
    // Both bounds are inclusive: "10s" and "24h" (86400) pass, while "9s" and "25h" (90000) do
    // not.
    if (seconds < kLoopIntervalMinSecs || seconds > kLoopIntervalMaxSecs) return std::nullopt;
    return static_cast<std::uint32_t>(seconds);
}

// Uses the largest unit that divides evenly, so no remainder is lost: 7200 reads as 2 hours, 5400
// as 90 minutes and 90 as 90 seconds.
std::string interval_text(std::uint32_t seconds) {
    if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " 小时";
    if (seconds % 60 == 0) return std::to_string(seconds / 60) + " 分钟";
    return std::to_string(seconds) + " 秒";
}

class LoopCommand final : public CodingCommand {
public:
    explicit LoopCommand(std::shared_ptr<runtime::CodingCommandHost> host)
        : CodingCommand(kLoopTexts), host_(std::move(host)) {}

    async::Task<harness::CommandResult> run(harness::AgentRef, std::string input) override {
        // The views below point into `input`, which the coroutine owns by value, so they stay
        // valid across the awaits.
        const std::string_view argument = quorvel::text::trim(input);
        if (argument.empty()) co_return loop_refusal(std::string(kLoopNeedsTask));
        if (is_help_word(argument)) co_return std::string(kLoopHelp);
        if (is_status_word(argument)) co_return std::string(kLoopStatus);
        // The word tests get the whole argument and run before interval parsing, so a match never
        // starts a loop.
        if (is_stop_word(argument)) {
            auto stopping = host_->stop_loop();
            Result<void> stopped = co_await std::move(stopping);
            if (!stopped) co_return std::move(stopped).error();
            co_return std::string(kLoopStopped);
        }
        const auto [token, rest] = split_at_first_space(argument);
        const std::optional<std::uint32_t> interval = interval_seconds(token);
        // "5m run tests" gives 300 seconds and the task "run tests"; "5x run tests" has no
        // interval and keeps its full text as the task.
        const std::string_view task = interval ? quorvel::text::trim(rest.value_or(std::string_view())) : argument;
        if (interval && task.empty()) co_return loop_refusal("`" + std::string(token) + "` 是多久,可是每轮做什么?");
        const std::vector<std::string_view> words = command_words(task);
        // Tested on the task after the interval is removed, so `/loop` is also caught behind a
        // leading "5m".
        if (!words.empty() && words.front() == "/loop") co_return loop_refusal(std::string(kLoopCannotLoopItself));
        // The boolean tells the host whether an interval was given; the 0 goes along only when it
        // is false, since accepted intervals start at 10.
        auto starting = host_->start_loop(std::string(task), interval.has_value(), interval.value_or(0));
        Result<void> started = co_await std::move(starting);
        if (!started) co_return std::move(started).error();
        if (interval) co_return "每 " + interval_text(*interval) + " 做一次:" + std::string(task);
        co_return "每轮都做:" + std::string(task);
    }

private:
    std::shared_ptr<runtime::CodingCommandHost> host_;
};

}  // namespace loop_command_detail

harness::CommandHandle loop_command(std::shared_ptr<runtime::CodingCommandHost> host) {
    return std::make_shared<loop_command_detail::LoopCommand>(std::move(host));
}

}  // namespace quorvel::coding::host_rows
