// `/goal` over the runtime's command host: one parse, at most one runtime operation.
#include "coding/host_rows/goal_command.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "capabilities/tools/user_input.hpp"
#include "coding/host_rows/coding_command.hpp"
#include "coding/host_rows/command_words.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::coding::host_rows {

namespace goal_command_detail {

// Trims the text after `/goal` and tests it against reserved words in a fixed order; the first
// match decides, and text that matches nothing becomes the condition given to `start_goal`. Help
// and status are answered from constants without touching the host, while the other branches await
// one host call and return its error in place of the reply. An answer to a question is first split
// and its id parsed, so malformed input is refused before the host is reached. The command holds
// no state of its own besides the shared host.
constexpr std::array<std::string_view, 4> kHelpWords{"help", "?", "-h", "--help"};
constexpr std::array<std::string_view, 4> kStatusWords{"status", "state", "progress", "状态"};
constexpr std::array<std::string_view, 6> kStopWords{"stop", "off", "clear", "cancel", "reset", "none"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view argument) {
    // Matches bytes exactly, with no case folding and no prefixes: `stop` is found, but `Stop` or
    // `stop now` is not, and `/goal` would take either as a new condition.
    return std::find(words.begin(), words.end(), argument) != words.end();
}

Error refusal(std::string_view text) { return Error(ErrorKind::invalid_input, std::string(text)); }

// A signed 64-bit decimal number with an optional sign and nothing else.
std::optional<std::int64_t> parse_question_id(std::string_view text) {
    bool negative = false;
    // The sign is removed by hand because `from_chars` accepts no plus sign, and no minus for an
    // unsigned type. Only one is taken: `+7` gives 7, while `+-7` leaves `-7`, which fails the
    // digit test.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Read as unsigned first, so that the most negative value is in range.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Catches digit strings too large even for 64 unsigned bits, such as 18446744073709551616.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > kMaxPositive) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive signed counterpart to negate, so the
    // minimum is returned directly. One more, 9223372036854775809, was already rejected above.
    if (magnitude == kMaxPositive + 1) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
}

// One entry per question of the request: its text, and the option labels on a line of their own.
std::string question_content(const runtime::GoalQuestion& question) {
    namespace input = capabilities::tools::request_user_input;
    auto parsed = input::parse_request(quorvel::json::dump_compact(question.arguments.get()));
    // An unreadable question yields a fixed notice instead of an error, so the rest of the listing
    // still appears with its ids.
    if (!parsed) return std::string(kQuestionContentUnavailable);
    std::string out;
    for (const capabilities::tools::UserInputRequest& request : parsed->questions) {
        if (!out.empty()) out += '\n';
        out += request.question;
        // A question without options stays on one line. With options `A` and `B`, `Which one?` is
        // followed by a line holding two spaces and `A / B`.
        if (request.options.empty()) continue;
        out += "\n  ";
        for (std::size_t i = 0; i < request.options.size(); ++i) {
            if (i > 0) out += " / ";
            out += request.options[i].label;
        }
    }
    return out;
}

// The blank line between entries depends on what has been written, not on the index, so a skipped
// null entry leaves no gap. A list that is empty or holds only nulls gives the notice that nothing
// is pending.
std::string question_listing(const std::vector<std::shared_ptr<const runtime::GoalQuestion>>& questions) {
    std::string out;
    for (const auto& question : questions) {
        if (!question) continue;
        if (!out.empty()) out += "\n\n";
        const std::string id = std::to_string(question->id);
        out += id + ": " + question_content(*question) + "\n/goal answer " + id + " <回答>";
    }
    return out.empty() ? std::string(kNoPendingQuestions) : out;
}

class GoalCommand final : public CodingCommand {
public:
    explicit GoalCommand(std::shared_ptr<runtime::CodingCommandHost> host)
        : CodingCommand(kGoalTexts), host_(std::move(host)) {}

    async::Task<harness::CommandResult> run(harness::AgentRef, std::string input) override {
        // This view points into `input`, which the coroutine owns by value, so it stays valid
        // across every `co_await` below, including the one on `answer`.
        const std::string_view argument = quorvel::text::trim(input);
        if (argument.empty()) co_return refusal(kGoalNeedsCondition);
        if (is_help_word(argument)) co_return std::string(kGoalHelp);
        if (is_status_word(argument)) co_return std::string(kGoalStatus);
        if (is_stop_word(argument)) {
            auto stopping = host_->stop_goal();
            co_return replied(co_await std::move(stopping), kGoalStopped);
        }
        if (argument == "recheck") {
            auto rechecking = host_->recheck_goal();
            co_return replied(co_await std::move(rechecking), kGoalRechecking);
        }
        if (argument == "report") {
            auto reporting = host_->goal_report();
            // The host's own text is the reply here, so this branch unpacks the result itself
            // instead of using `replied`, which pairs success with a fixed string.
            Result<std::string> report = co_await std::move(reporting);
            if (!report) co_return std::move(report).error();
            co_return std::move(*report);
        }
        if (argument == "questions") {
            auto listing = host_->pending_questions();
            Result<std::vector<std::shared_ptr<const runtime::GoalQuestion>>> listed = co_await std::move(listing);
            if (!listed) co_return std::move(listed).error();
            co_return question_listing(*listed);
        }
        const std::vector<std::string_view> words = command_words(argument);
        // Tests the first word alone, since the id and the text follow it; the other keywords must
        // be the whole argument.
        if (!words.empty() && words.front() == "answer") {
            auto answering = answer(argument);
            co_return co_await std::move(answering);
        }
        if (argument == "pause") {
            auto pausing = host_->pause_goal();
            co_return replied(co_await std::move(pausing), kGoalPaused);
        }
        // Whatever reached this point is a condition, so a near miss such as `paused` starts a
        // goal with that text.
        auto starting = host_->start_goal(std::string(argument));
        Result<void> started = co_await std::move(starting);
        if (!started) co_return std::move(started).error();
        co_return i18n::tr_text(i18n::TextMsg(i18n::TextMsgId::GoalEnabledWorkWill)).into_string();
    }

private:
    static harness::CommandResult replied(Result<void> done, std::string_view reply) {
        if (!done) return std::move(done).error();
        return std::string(reply);
    }

    // `answer <id> <text>`: the word is the first six bytes of the trimmed argument.
    async::Task<harness::CommandResult> answer(std::string_view argument) const {
        // Six is the length of `answer`, which the caller has already found as the first word.
        // `answer 12 use the cache` leaves `12 use the cache`, split into the id `12` and the text
        // `use the cache`.
        const std::string_view rest = quorvel::text::trim(argument.substr(6));
        const auto [id_part, text_part] = split_at_first_space(rest);
        // An id with nothing after it, as in `answer 12`, gets the usage line rather than a
        // complaint about the id.
        if (!text_part) co_return refusal(kGoalAnswerUsage);
        const std::optional<std::int64_t> id = parse_question_id(id_part);
        if (!id) co_return refusal(kInvalidQuestionId);
        const std::string_view text = quorvel::text::trim(*text_part);
        if (text.empty()) co_return refusal(kEmptyAnswer);
        // The runtime's ids are unsigned; a negative id keeps its bits and names no question.
        auto answering = host_->answer_question(std::string(text), static_cast<std::uint64_t>(*id));
        co_return replied(co_await std::move(answering), kAnswerHandedOver);
    }

    // Must not be null, because `run` dereferences it without a test; shared ownership keeps the
    // host alive as long as the command.
    std::shared_ptr<runtime::CodingCommandHost> host_;
};

}  // namespace goal_command_detail

bool is_help_word(std::string_view argument) {
    return goal_command_detail::one_of(goal_command_detail::kHelpWords, argument);
}
bool is_status_word(std::string_view argument) {
    return goal_command_detail::one_of(goal_command_detail::kStatusWords, argument);
}
bool is_stop_word(std::string_view argument) {
    return goal_command_detail::one_of(goal_command_detail::kStopWords, argument);
}

harness::CommandHandle goal_command(std::shared_ptr<runtime::CodingCommandHost> host) {
    return std::make_shared<goal_command_detail::GoalCommand>(std::move(host));
}

}  // namespace quorvel::coding::host_rows
