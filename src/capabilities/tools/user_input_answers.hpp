// The result texts a question tool writes for the person's answers, and reading them back into
// one answer per question.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capabilities/tools/user_input.hpp"
#include "kernel/tool_result.hpp"

namespace quorvel::capabilities::tools {

inline constexpr std::string_view kNoAnswerProvided =
    "No answer was provided. Proceed with your own best judgment; only ask again if you are truly blocked.";
inline constexpr std::string_view kDeclinedMarker = "No answer (declined).";

// The answer to one question as read back from a result text.
struct QuestionAnswer {
    struct Answered {
        std::vector<std::string> selected;
        std::optional<std::string> text;
        std::uint64_t images = 0;
        bool operator==(const Answered&) const = default;
    };
    struct Declined {
        bool operator==(const Declined&) const = default;
    };
    struct Pending {
        std::uint64_t id = 0;
        bool operator==(const Pending&) const = default;
    };
    std::variant<Answered, Declined, Pending> value;

    bool operator==(const QuestionAnswer&) const = default;
};

namespace request_user_input {

// A double-quoted literal: backslash before backslash and quote; \0 \t \r \n; \u{hex} for every
// character that is not printable or that extends a grapheme; everything else as it is.
std::string quoted_literal(std::string_view text);

// The one-line description of an answer: what was selected, typed and attached.
std::string render_answer(const UserInputResponse& response);

// The result given when the person has not answered yet and the question stays open.
kernel::ToolResult pending_result(const PendingUserQuestion& pending);

// The result text for the answers to `questions` (several: one "Q<i> (<header>): " line each),
// with the images the responses carry.
kernel::ToolResult responses_result(const std::vector<UserInputRequest>& questions, bool several,
                                    const nlohmann::json& answer);

// The literal at the start of `text` and what follows its closing quote; none when malformed.
std::optional<std::pair<std::string, std::string_view>> read_quoted(std::string_view text);

// One question's answer part, as render_answer or the declined marker wrote it.
std::optional<QuestionAnswer> parse_answer_text(std::string_view text);

// Exactly `count` answers in question order, or none when the text is not such a result.
std::optional<std::vector<QuestionAnswer>> read_answers(std::string_view text, std::size_t count);

// A call that asks a goal question: the question tool with `goal_question_pending` true.
bool is_goal_question_call(std::string_view tool_name, const nlohmann::json& arguments);

}  // namespace request_user_input

}  // namespace quorvel::capabilities::tools
