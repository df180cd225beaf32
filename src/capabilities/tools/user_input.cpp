// Writing and reading the question records.
#include "capabilities/tools/user_input.hpp"

#include <utility>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "kernel/message_json.hpp"

namespace quorvel::capabilities::tools {

namespace user_input_detail {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Converts questions and answers between JSON and C++ records, checking them on the way in. Call
// arguments enter through parse_request, which passes each question to read_checked_question; that
// normalizes a copy, reads it strictly and checks the options against the mode. Answers come in
// separately through UserInputResponse::deserialize. An open question is stored with its raw
// arguments and an id, and parse_pending_question accepts it again only if those arguments still
// pass parse_request.
constexpr std::uint64_t kMaxPendingId = (std::uint64_t{1} << 53) - 1;
constexpr std::size_t kMaxQuestions = 4;
constexpr std::size_t kHeaderScalars = 24;

// ---- typed reading, with the messages of the shared argument reader ----

template <typename J>
Error invalid_type(const J& value, std::string_view expected) {
    // The copy into ordered JSON lets both JSON kinds share one message function: requests arrive
    // as ordered_json, responses as plain json.
    return tool_args::invalid_type(OJson(value), expected);
}

template <typename J>
Result<std::string> as_string(const J& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.template get<std::string>();
}

template <typename J>
Result<std::string> required_string(const J& object, std::string_view key) {
    auto it = object.find(key);
    // A key that is present with null is not missing: it goes on to as_string and fails there as a
    // wrong type.
    if (it == object.end()) return tool_args::missing_field(key);
    return as_string(*it);
}

// Absent or null is none.
template <typename J>
Result<std::optional<std::string>> optional_string(const J& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    auto text = QV_TRY(as_string(*it));
    return std::optional<std::string>(std::move(text));
}

// An absent key gives an empty list, but null is an error here, unlike in optional_string. One
// element that is not a string fails the whole list, so a caller never sees part of it.
template <typename J>
Result<std::vector<std::string>> string_list(const J& object, std::string_view key) {
    std::vector<std::string> out;
    auto it = object.find(key);
    if (it == object.end()) return out;
    if (!it->is_array()) return invalid_type(*it, "a sequence");
    for (const J& element : *it) {
        auto text = QV_TRY(as_string(element));
        out.push_back(std::move(text));
    }
    return out;
}

Result<UserInputMode> mode_from_json(const OJson& value) {
    if (!value.is_string()) return invalid_type(value, "one of `single`, `multiple`, `text`");
    const std::string& word = value.get_ref<const std::string&>();
    if (word == "single") return UserInputMode::single;
    if (word == "multiple") return UserInputMode::multiple;
    if (word == "text") return UserInputMode::text;
    return Error(ErrorKind::invalid_data, "unknown variant `" + word + "`, expected one of `single`, `multiple`, `text`");
}

Result<UserInputOption> option_from_json(const OJson& value) {
    if (!value.is_object()) return invalid_type(value, "struct UserInputOption");
    UserInputOption option;
    option.label = QV_TRY(required_string(value, "label"));
    option.description = QV_TRY(optional_string(value, "description"));
    return option;
}

Result<kernel::ImageContent> image_from_json(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct ImageContent");
    kernel::ImageContent image;
    image.media_type = QV_TRY(required_string(value, "media_type"));
    image.data = QV_TRY(required_string(value, "data"));
    return image;
}

// Takes the first line that is not blank and cuts it to header length. For "\n  Which
// branch?\r\nmain or dev" the empty first line is skipped and the result is "Which branch?". A
// question with only blank lines gives none.
std::optional<std::string> header_from_question(std::string_view question) {
    while (true) {
        std::size_t newline = question.find('\n');
        std::string_view line = question.substr(0, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view trimmed = quorvel::text::trim(line);
        if (!trimmed.empty()) {
            std::string header(utf8::truncate_scalars(trimmed, kHeaderScalars));
            // A line of 24 scalars stays as it is; one of 25 loses its last scalar and gains the
            // ellipsis.
            if (utf8::scalar_count(trimmed) > kHeaderScalars) header += "\u2026";
            return header;
        }
        if (newline == std::string_view::npos) return std::nullopt;
        question.remove_prefix(newline + 1);
    }
}

// A reading failure is reported behind `reader_prefix`; the options check speaks for itself.
Result<UserInputRequest> read_checked_question(OJson question, std::string_view reader_prefix) {
    // Must come before the read, because user_input_request_from_json insists on `mode` and
    // `header`, which a call may leave out. The parameter is a copy, so the caller's parsed
    // arguments stay unchanged.
    request_user_input::normalize_question(question);
    auto request = user_input_request_from_json(question);
    if (!request) return Error(ErrorKind::invalid_data, std::string(reader_prefix) + request.error().to_string());
    // An inferred mode cannot fail here, because normalize_question picks `single` only for a
    // non-empty array. This catches a mode that was written out, such as `multiple` without
    // options; `text` may carry options and still passes.
    if (request->mode != UserInputMode::text && request->options.empty())
        return Error(ErrorKind::invalid_data,
                     "request_user_input: single/multiple mode requires a non-empty `options` array");
    return request;
}

}  // namespace user_input_detail


std::string_view to_string(UserInputMode mode) {
    switch (mode) {
        case UserInputMode::single: return "single";
        case UserInputMode::multiple: return "multiple";
        case UserInputMode::text: return "text";
    }
    return "text";
}

nlohmann::ordered_json to_json(const UserInputOption& option) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["label"] = option.label;
    if (option.description) out["description"] = *option.description;
    return out;
}

nlohmann::ordered_json to_json(const UserInputRequest& request) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["question"] = request.question;
    out["header"] = request.header;
    out["mode"] = to_string(request.mode);
    nlohmann::ordered_json options = nlohmann::ordered_json::array();
    for (const UserInputOption& option : request.options) options.push_back(to_json(option));
    out["options"] = std::move(options);
    out["custom"] = request.custom;
    return out;
}

// Strict reader without the defaults of normalize_question: `header` and `mode` must both be
// present. Members are checked in the order below, so the first bad one decides the error.
// `options` and `custom` may be absent, but null is a type error for them.
Result<UserInputRequest> user_input_request_from_json(const nlohmann::ordered_json& value) {
    if (!value.is_object()) return user_input_detail::invalid_type(value, "struct UserInputRequest");
    UserInputRequest request;
    request.question = QV_TRY(user_input_detail::required_string(value, "question"));
    request.header = QV_TRY(user_input_detail::required_string(value, "header"));
    auto mode = value.find("mode");
    if (mode == value.end()) return tool_args::missing_field("mode");
    request.mode = QV_TRY(user_input_detail::mode_from_json(*mode));
    if (auto options = value.find("options"); options != value.end()) {
        if (!options->is_array()) return user_input_detail::invalid_type(*options, "a sequence");
        for (const nlohmann::ordered_json& element : *options) {
            auto option = QV_TRY(user_input_detail::option_from_json(element));
            request.options.push_back(std::move(option));
        }
    }
    if (auto custom = value.find("custom"); custom != value.end()) {
        if (!custom->is_boolean()) return user_input_detail::invalid_type(*custom, "a boolean");
        request.custom = custom->get<bool>();
    }
    return request;
}

// A declined answer is still read in full, so a malformed `selected` or `images` fails even when
// `declined` is true. `text` may be null, which is what to_json writes for none; `selected` and
// `images` may be absent but not null.
Result<UserInputResponse> UserInputResponse::deserialize(const nlohmann::json& value) {
    if (!value.is_object()) return user_input_detail::invalid_type(value, "struct UserInputResponse");
    UserInputResponse response;
    auto declined = value.find("declined");
    if (declined == value.end()) return tool_args::missing_field("declined");
    if (!declined->is_boolean()) return user_input_detail::invalid_type(*declined, "a boolean");
    response.declined = declined->get<bool>();
    response.selected = QV_TRY(user_input_detail::string_list(value, "selected"));
    response.text = QV_TRY(user_input_detail::optional_string(value, "text"));
    if (auto images = value.find("images"); images != value.end()) {
        if (!images->is_array()) return user_input_detail::invalid_type(*images, "a sequence");
        for (const nlohmann::json& element : *images) {
            auto image = QV_TRY(user_input_detail::image_from_json(element));
            response.images.push_back(std::move(image));
        }
    }
    return response;
}

UserInputResponse declined_response() {
    UserInputResponse response;
    response.declined = true;
    return response;
}

nlohmann::ordered_json to_json(const UserInputResponse& response) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["declined"] = response.declined;
    out["selected"] = response.selected;
    out["text"] = response.text ? nlohmann::ordered_json(*response.text) : nlohmann::ordered_json(nullptr);
    if (!response.images.empty()) {
        nlohmann::ordered_json images = nlohmann::ordered_json::array();
        for (const kernel::ImageContent& image : response.images)
            images.push_back(kernel::to_json(image));
        out["images"] = std::move(images);
    }
    return out;
}

nlohmann::ordered_json to_json(const PendingUserQuestion& pending) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["pending_question"] = pending.pending_question;
    out["id"] = pending.id;
    out["question"] = pending.question.get();
    return out;
}

namespace request_user_input {

// Edits the object in place; any other value is left for the reader to reject. A mode that is
// present but unknown also stays, so the reader reports it instead of a default hiding it.
void normalize_question(nlohmann::ordered_json& question) {
    if (!question.is_object()) return;
    auto mode = question.find("mode");
    if (mode == question.end() || mode->is_null()) {
        auto options = question.find("options");
        bool has_options = options != question.end() && options->is_array() && !options->empty();
        question["mode"] = has_options ? "single" : "text";
    }
    // Looked up only after `mode` may have been inserted: ordered_json keeps its members in a
    // vector, so an insertion can invalidate iterators taken earlier.
    auto header = question.find("header");
    if (header != question.end() && header->is_string() &&
        !quorvel::text::trim(header->get_ref<const std::string&>()).empty())
        return;
    auto text = question.find("question");
    if (text == question.end() || !text->is_string()) return;
    // `derived` owns its text, so it stays valid when the assignment adds a member to the object.
    // If no header can be derived, the member stays as it was: {"question": " "} then fails in the
    // reader for a missing `header`.
    if (auto derived = user_input_detail::header_from_question(text->get_ref<const std::string&>())) question["header"] = *derived;
}

// An array under `questions` decides the form; with another value there, or none, the whole object
// is read as one question. The first question that fails ends the call with its error, so the
// result never holds only the good ones.
Result<ParsedRequest> parse_request(std::string_view arguments) {
    auto parsed = tool_args::parse(arguments);
    if (!parsed) return Error(ErrorKind::invalid_data, "invalid request_user_input arguments: " + parsed.error().to_string());
    const nlohmann::ordered_json& value = *parsed;

    ParsedRequest out;
    if (value.is_object()) {
        auto questions = value.find("questions");
        if (questions != value.end() && questions->is_array()) {
            if (questions->empty())
                return Error(ErrorKind::invalid_data, "request_user_input: `questions` must be a non-empty array");
            // Entries past the fourth are neither read nor reported: six entries give four
            // questions, and a malformed fifth does not matter.
            for (std::size_t i = 0; i < questions->size() && i < user_input_detail::kMaxQuestions; ++i) {
                auto request = QV_TRY(user_input_detail::read_checked_question((*questions)[i], "invalid question in `questions`: "));
                out.questions.push_back(std::move(request));
            }
            // An array of one counts as a single question. With `several` false, responses_result
            // takes the answer itself as the response and does not look for a `responses` list.
            out.several = out.questions.size() > 1;
            return out;
        }
    }
    auto request = QV_TRY(user_input_detail::read_checked_question(value, "invalid request_user_input arguments: "));
    out.questions.push_back(std::move(request));
    return out;
}

std::optional<PendingUserQuestion> parse_pending_question(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto marker = answer.find("pending_question");
    auto id = answer.find("id");
    auto question = answer.find("question");
    if (marker == answer.end() || id == answer.end() || question == answer.end()) return std::nullopt;
    if (!marker->is_string() || marker->get_ref<const std::string&>() != kGoalQuestionMarker) return std::nullopt;
    // Zero stands for no usable id: a fraction, a string or a negative number leaves it in place,
    // and the range check below rejects it.
    std::uint64_t number = 0;
    if (id->is_number_unsigned())
        number = id->get<std::uint64_t>();
    else if (id->is_number_integer() && id->get<std::int64_t>() > 0)
        number = static_cast<std::uint64_t>(id->get<std::int64_t>());
    // Up to 2^53 - 1 a double holds every integer exactly, so an id also survives JSON readers
    // that store numbers as doubles.
    if (number < 1 || number > user_input_detail::kMaxPendingId) return std::nullopt;
    PendingUserQuestion pending{std::string(kGoalQuestionMarker), number, nlohmann::ordered_json(*question)};
    // Only the verdict is used. The pending record keeps the original arguments, while the parse
    // normalizes a dumped copy and discards it.
    if (!parse_request(quorvel::json::dump_compact(pending.question.get()))) return std::nullopt;
    return pending;
}

std::optional<PendingUserQuestion> persist_pending_question(const nlohmann::json& result) {
    if (!result.is_object()) return std::nullopt;
    auto pending = result.find("pending");
    if (pending == result.end()) return std::nullopt;
    return parse_pending_question(*pending);
}

}  // namespace request_user_input

}  // namespace quorvel::capabilities::tools
