// The records that carry questions between the agent side and its front ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/json_value.hpp"
#include "base/result.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::tools {

enum class UserInputMode : std::uint8_t { single, multiple, text };

std::string_view to_string(UserInputMode mode);

struct UserInputOption {
    std::string label;
    std::optional<std::string> description;

    bool operator==(const UserInputOption&) const = default;
};

struct UserInputRequest {
    std::string question;
    std::string header;
    UserInputMode mode = UserInputMode::text;
    std::vector<UserInputOption> options;
    bool custom = true;  // the front end offers a free-text answer beside the options

    bool operator==(const UserInputRequest&) const = default;
};

// {"label", "description" only when present}.
nlohmann::ordered_json to_json(const UserInputOption& option);
// "question", "header", "mode", "options" (always), "custom", in that order.
nlohmann::ordered_json to_json(const UserInputRequest& request);
// Unknown members are ignored; `options` may be absent, `custom` defaults to true.
Result<UserInputRequest> user_input_request_from_json(const nlohmann::ordered_json& value);

// A front end's answer to one question.
struct UserInputResponse {
    bool declined = false;
    std::vector<std::string> selected;
    std::optional<std::string> text;
    std::vector<kernel::ImageContent> images;

    bool operator==(const UserInputResponse&) const = default;

    // Fails unless the value is an object with a boolean `declined`.
    static Result<UserInputResponse> deserialize(const nlohmann::json& value);
};

// The answer to a question whose front-end value does not fit its mode: declined, nothing else.
UserInputResponse declined_response();

// "declined", "selected", "text" (null when none), and "images" only when there are some.
nlohmann::ordered_json to_json(const UserInputResponse& response);

// A question left open after the front end stopped waiting for the person.
struct PendingUserQuestion {
    std::string pending_question;  // the kind marker
    std::uint64_t id = 0;
    config::OrderedJsonValue question;  // the arguments the question was first asked with

    bool operator==(const PendingUserQuestion&) const = default;
};

inline constexpr std::string_view kGoalQuestionMarker = "goal-question-v1";

// "pending_question", "id", "question", in that order.
nlohmann::ordered_json to_json(const PendingUserQuestion& pending);

namespace request_user_input {

struct ParsedRequest {
    std::vector<UserInputRequest> questions;  // one to four
    bool several = false;                     // taken from a `questions` array of more than one
};

// Reads a call's arguments as one question or a `questions` array; the error is the text the
// model is shown.
Result<ParsedRequest> parse_request(std::string_view arguments);

// Fills in a missing `mode` and a blank `header` of one question object before it is read.
void normalize_question(nlohmann::ordered_json& question);

// The answer as a pending question: marker "goal-question-v1", an id from 1 to 2^53 - 1 and a
// `question` that reads as request arguments. None otherwise.
std::optional<PendingUserQuestion> parse_pending_question(const nlohmann::json& answer);

// The question a finished call left open: the "pending" object of its result, read as above.
// None when the result has no such object or it does not read as a pending question.
std::optional<PendingUserQuestion> persist_pending_question(const nlohmann::json& result);

}  // namespace request_user_input

}  // namespace quorvel::capabilities::tools
