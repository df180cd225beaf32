// Writing and reading the question and approval records.
#include "harness/user_input.hpp"

#include <utility>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "kernel/message_json.hpp"

namespace quorvel::harness {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Moves questions, answers and approvals between JSON and their structs, reporting bad question
// and answer JSON as Result errors. A tool call enters at parse_request, which hands each question
// to read_checked_question; that fills in a missing mode and header before the strict
// user_input_request_from_json reads it, so the order matters. parse_pending_question puts a
// stored question through the same path to check it. Approval answers are read leniently instead:
// a bad field keeps its default, and decision_kind turns the combined fields into one verdict. The
// limit below, 2^53 - 1, ends the range in which a double holds each integer exactly.
constexpr std::uint64_t kMaxPendingId = (std::uint64_t{1} << 53) - 1;
// parse_request takes this many questions from the front of the array; later ones are dropped
// without an error and without being read.
constexpr std::size_t kMaxQuestions = 4;
// Counted in Unicode scalars, not bytes, and without the ellipsis, so a shortened header is 25
// scalars long.
constexpr std::size_t kHeaderScalars = 24;

// ---- a small reader with the messages of a typed JSON reader ----

template <typename J>
std::string type_name(const J& value) {
    // Scalars show their value, as in "boolean `true`", while arrays and objects show only their
    // kind, which keeps a large container out of the message.
    if (value.is_boolean()) return "boolean `" + value.dump() + "`";
    if (value.is_string()) return "string " + value.dump();
    if (value.is_number()) return "number " + value.dump();
    return value.type_name();  // "null", "object", "array"
}

template <typename J>
Error invalid_type(const J& value, std::string_view expected) {
    // The number 5 where text is needed gives "invalid type: number 5, expected a string".
    return Error(ErrorKind::invalid_data, "invalid type: " + type_name(value) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) {
    return Error(ErrorKind::invalid_data, "missing field `" + std::string(key) + "`");
}

template <typename J>
Result<std::string> as_string(const J& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.template get<std::string>();
}

// A null member counts as present here, so it fails as an invalid type rather than as a missing
// field; optional_string accepts both cases.
template <typename J>
Result<std::string> required_string(const J& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return missing_field(key);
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

// An absent key gives an empty list, but null is an error because it is not an array. One element
// that is not a string fails the whole list.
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
    // get_ref throws when the stored type differs, so the string check above has to come first.
    // The words are compared exactly: "Single" is an unknown variant.
    const std::string& word = value.get_ref<const std::string&>();
    if (word == "single") return UserInputMode::single;
    if (word == "multiple") return UserInputMode::multiple;
    if (word == "text") return UserInputMode::text;
    return Error(ErrorKind::invalid_data, "unknown variant `" + word + "`, expected one of `single`, `multiple`, `text`");
}

// Only `label` is required. Keys other than the two read here are ignored.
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

// ---- Unicode white space, for the header that normalisation derives ----

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The result is a view into the caller's text and must not outlive it. Whole scalars are decoded,
// so a multi-byte space such as U+3000 goes in one piece, and invalid bytes count as content.
std::string_view trim_white(std::string_view text) {
    while (!text.empty()) {
        utf8::Decoded d = utf8::decode(text);
        if (!d.valid || !is_white_space(d.scalar)) break;
        text.remove_prefix(d.length);
    }
    // Walk forward to find where the trailing white space starts.
    std::size_t end = 0;
    // `end` moves only past scalars that are not white space. For "a b  " it becomes 1 after the
    // a, stays there over the space, becomes 3 after the b and stays, giving "a b". The loop needs
    // a decoded length of at least 1, for invalid bytes too, or it would not advance.
    for (std::size_t at = 0; at < text.size();) {
        utf8::Decoded d = utf8::decode(text.substr(at));
        at += d.length;
        if (!d.valid || !is_white_space(d.scalar)) end = at;
    }
    return text.substr(0, end);
}

// Uses the first line that is not blank: "\n  Pick one \nmore" gives "Pick one". If each line is
// blank there is no header.
std::optional<std::string> header_from_question(std::string_view question) {
    while (true) {
        std::size_t newline = question.find('\n');
        // On the last line `newline` is npos, and substr then takes the whole rest.
        std::string_view line = question.substr(0, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view trimmed = trim_white(line);
        if (!trimmed.empty()) {
            std::string header(utf8::truncate_scalars(trimmed, kHeaderScalars));
            // The count is taken on the uncut line: 24 scalars stay as they are, 25 become the
            // first 24 plus the ellipsis.
            if (utf8::scalar_count(trimmed) > kHeaderScalars) header += "\u2026";
            return header;
        }
        if (newline == std::string_view::npos) return std::nullopt;
        question.remove_prefix(newline + 1);
    }
}

// A reading failure is reported behind `reader_prefix`; the options check speaks for itself.
Result<UserInputRequest> read_checked_question(OJson question, std::string_view reader_prefix) {
    // Has to run before the strict reader, which rejects a question without `mode` or `header`.
    // The parameter is a copy, so the caller's JSON keeps its original form.
    request_user_input::normalize_question(question);
    auto request = user_input_request_from_json(question);
    if (!request) return Error(ErrorKind::invalid_data, std::string(reader_prefix) + request.error().to_string());
    // Only an explicit mode can end up here, since normalisation picks `single` only when it has
    // seen a non-empty options array.
    if (request->mode != UserInputMode::text && request->options.empty())
        return Error(ErrorKind::invalid_data,
                     "request_user_input: single/multiple mode requires a non-empty `options` array");
    return request;
}

}  // namespace

// These words must stay the same as those mode_from_json accepts, or written requests could not be
// read back.
std::string_view to_string(UserInputMode mode) {
    switch (mode) {
        case UserInputMode::single: return "single";
        case UserInputMode::multiple: return "multiple";
        case UserInputMode::text: return "text";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "text";
}

// ordered_json keeps insertion order, so the order of the assignments is the order of the keys in
// the output; the other writers here rely on the same thing.
OJson to_json(const UserInputOption& option) {
    OJson out = OJson::object();
    out["label"] = option.label;
    if (option.description) out["description"] = *option.description;
    return out;
}

OJson to_json(const UserInputRequest& request) {
    OJson out = OJson::object();
    out["question"] = request.question;
    out["header"] = request.header;
    out["mode"] = to_string(request.mode);
    OJson options = OJson::array();
    for (const UserInputOption& option : request.options) options.push_back(to_json(option));
    out["options"] = std::move(options);
    out["custom"] = request.custom;
    return out;
}

// The strict reader: `question`, `header` and `mode` must be there, while absent `options` and
// `custom` leave the struct's defaults. Null is not taken as absent for these two and fails with
// an invalid type.
Result<UserInputRequest> user_input_request_from_json(const OJson& value) {
    if (!value.is_object()) return invalid_type(value, "struct UserInputRequest");
    UserInputRequest request;
    request.question = QV_TRY(required_string(value, "question"));
    request.header = QV_TRY(required_string(value, "header"));
    auto mode = value.find("mode");
    if (mode == value.end()) return missing_field("mode");
    request.mode = QV_TRY(mode_from_json(*mode));
    if (auto options = value.find("options"); options != value.end()) {
        if (!options->is_array()) return invalid_type(*options, "a sequence");
        for (const OJson& element : *options) {
            auto option = QV_TRY(option_from_json(element));
            request.options.push_back(std::move(option));
        }
    }
    if (auto custom = value.find("custom"); custom != value.end()) {
        if (!custom->is_boolean()) return invalid_type(*custom, "a boolean");
        request.custom = custom->get<bool>();
    }
    return request;
}

// `declined` is the only required member. Absent `selected` and `images` read as empty lists, and
// absent or null `text` as none.
Result<UserInputResponse> UserInputResponse::deserialize(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct UserInputResponse");
    UserInputResponse response;
    auto declined = value.find("declined");
    if (declined == value.end()) return missing_field("declined");
    if (!declined->is_boolean()) return invalid_type(*declined, "a boolean");
    response.declined = declined->get<bool>();
    response.selected = QV_TRY(string_list(value, "selected"));
    response.text = QV_TRY(optional_string(value, "text"));
    if (auto images = value.find("images"); images != value.end()) {
        if (!images->is_array()) return invalid_type(*images, "a sequence");
        for (const Json& element : *images) {
            auto image = QV_TRY(image_from_json(element));
            response.images.push_back(std::move(image));
        }
    }
    return response;
}

OJson to_json(const UserInputResponse& response) {
    OJson out = OJson::object();
    out["declined"] = response.declined;
    out["selected"] = response.selected;
    // Unlike `images`, which is left out when empty, `text` is written as null when there is none;
    // deserialize reads both forms back. Each arm is wrapped in OJson because the conditional
    // operator needs one common type.
    out["text"] = response.text ? OJson(*response.text) : OJson(nullptr);
    if (!response.images.empty()) {
        OJson images = OJson::array();
        for (const kernel::ImageContent& image : response.images)
            images.push_back(kernel::to_json(image));
        out["images"] = std::move(images);
    }
    return out;
}

OJson to_json(const PendingUserQuestion& pending) {
    OJson out = OJson::object();
    out["pending_question"] = pending.pending_question;
    out["id"] = pending.id;
    out["question"] = pending.question.get();
    return out;
}

namespace request_user_input {

// Fills gaps in place and reports nothing. Whatever it cannot mend, such as a value that is not an
// object, is left for the strict reader to reject.
void normalize_question(OJson& question) {
    if (!question.is_object()) return;
    auto mode = question.find("mode");
    // Null is treated like a missing mode, but any other value is kept, even a wrong one, so that
    // the reader can name it in its error.
    if (mode == question.end() || mode->is_null()) {
        auto options = question.find("options");
        bool has_options = options != question.end() && options->is_array() && !options->empty();
        question["mode"] = has_options ? "single" : "text";
    }
    // ordered_json stores its members in a vector, so adding `mode` above may move them. Iterators
    // taken before that must not be used afterwards, which is why `header` is looked up only now.
    auto header = question.find("header");
    // A header with visible text is kept untrimmed. A blank one, or one that is not a string, is
    // replaced when the question yields a header.
    if (header != question.end() && header->is_string() &&
        !trim_white(header->get_ref<const std::string&>()).empty())
        return;
    auto text = question.find("question");
    if (text == question.end() || !text->is_string()) return;
    // The derived header is a string of its own, so it stays valid if inserting the key moves the
    // question text. A question with only blank lines derives nothing, and a missing header then
    // fails in the reader.
    if (auto derived = header_from_question(text->get_ref<const std::string&>())) question["header"] = *derived;
}

// Accepts two shapes: an object with a `questions` array, or a single question as the whole value.
// If `questions` is present but not an array, the value is read as a single question.
Result<ParsedRequest> parse_request(std::string_view arguments) {
    auto parsed = quorvel::json::parse(arguments);
    if (!parsed) return Error(ErrorKind::invalid_data, "invalid request_user_input arguments: " + parsed.error().to_string());
    const OJson& value = *parsed;

    ParsedRequest out;
    if (value.is_object()) {
        auto questions = value.find("questions");
        if (questions != value.end() && questions->is_array()) {
            if (questions->empty())
                return Error(ErrorKind::invalid_data, "request_user_input: `questions` must be a non-empty array");
            // With six entries the first four are read. One bad entry among them fails the whole
            // request.
            for (std::size_t i = 0; i < questions->size() && i < kMaxQuestions; ++i) {
                auto request = QV_TRY(read_checked_question((*questions)[i], "invalid question in `questions`: "));
                out.questions.push_back(std::move(request));
            }
            // An array holding one question does not count as several.
            out.several = out.questions.size() > 1;
            return out;
        }
    }
    // A value that is not an object also comes this way; normalisation leaves it alone and the
    // reader reports its type.
    auto request = QV_TRY(read_checked_question(value, "invalid request_user_input arguments: "));
    out.questions.push_back(std::move(request));
    return out;
}

// Returns none for anything that is not a complete pending record, so a caller can try it on any
// answer. The marker string must match exactly.
std::optional<PendingUserQuestion> parse_pending_question(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto marker = answer.find("pending_question");
    auto id = answer.find("id");
    auto question = answer.find("question");
    if (marker == answer.end() || id == answer.end() || question == answer.end()) return std::nullopt;
    if (!marker->is_string() || marker->get_ref<const std::string&>() != kGoalQuestionMarker) return std::nullopt;
    std::uint64_t number = 0;
    // nlohmann keeps non-negative parsed integers as unsigned, but a value built in code from a
    // signed int is stored as signed, so both forms are accepted. Negative numbers, fractions and
    // other types leave 0, which the range check rejects.
    if (id->is_number_unsigned())
        number = id->get<std::uint64_t>();
    else if (id->is_number_integer() && id->get<std::int64_t>() > 0)
        number = static_cast<std::uint64_t>(id->get<std::int64_t>());
    if (number < 1 || number > kMaxPendingId) return std::nullopt;
    PendingUserQuestion pending{std::string(kGoalQuestionMarker), number, OJson(*question)};
    // The question is written out and parsed only to check that it can be read. That result is
    // dropped, and `pending` keeps the JSON as it came, without the normalised mode or header.
    if (!parse_request(quorvel::json::dump_compact(pending.question.get()))) return std::nullopt;
    return pending;
}

}  // namespace request_user_input

// `reason` and `allow_all_bash` are written only when set, so a reader must take their absence as
// none and false.
OJson to_json(const ApprovalRequest& request) {
    OJson out = OJson::object();
    out["call_id"] = request.call_id;
    out["tool"] = request.tool;
    out["args"] = request.args;
    if (request.reason) out["reason"] = *request.reason;
    if (request.allow_all_bash) out["allow_all_bash"] = true;
    return out;
}

// The braces fill the fields by position: decision, remember, grant_scope, save_project_rule.
// allow_all has the same decision word as allow, and only remember with the scope "all" tells them
// apart.
ApprovalResponse ApprovalResponse::allow() { return {"allow", false, std::nullopt, false}; }
ApprovalResponse ApprovalResponse::allow_always() { return {"allow_always", false, std::nullopt, false}; }
ApprovalResponse ApprovalResponse::allow_all() { return {"allow", true, "all", false}; }
ApprovalResponse ApprovalResponse::deny() { return {"deny", false, std::nullopt, false}; }

// Never reports an error: a member that is absent or of the wrong type keeps its default, and the
// remaining members are still read.
ApprovalResponse ApprovalResponse::from_json(const Json& answer) {
    ApprovalResponse response;
    if (!answer.is_object()) return response;
    if (auto it = answer.find("decision"); it != answer.end() && it->is_string()) response.decision = it->get<std::string>();
    if (auto it = answer.find("remember"); it != answer.end() && it->is_boolean()) response.remember = it->get<bool>();
    if (auto it = answer.find("grant_scope"); it != answer.end() && it->is_string())
        response.grant_scope = it->get<std::string>();
    if (auto it = answer.find("save_project_rule"); it != answer.end() && it->is_boolean())
        response.save_project_rule = it->get<bool>();
    return response;
}

// The order of the tests matters. save_project_rule comes first and gives Deny whatever the
// decision says.
ApprovalDecision ApprovalResponse::decision_kind() const {
    if (save_project_rule) return ApprovalDecision::Deny;
    if (decision == "allow") {
        if (!remember) return ApprovalDecision::AllowOnce;
        // With "allow" and remember set, the scope "all" gives AllowAll; another scope, or none,
        // gives AllowAlways, since an empty optional never equals a string.
        return grant_scope == "all" ? ApprovalDecision::AllowAll : ApprovalDecision::AllowAlways;
    }
    if (decision == "allow_always") return ApprovalDecision::AllowAlways;
    // Unknown words, an empty decision and different letter case all end as Deny, so a garbled
    // answer grants nothing.
    return ApprovalDecision::Deny;
}

OJson to_json(const ApprovalResponse& response) {
    OJson out = OJson::object();
    out["decision"] = response.decision;
    out["remember"] = response.remember;
    if (response.grant_scope) out["grant_scope"] = *response.grant_scope;
    return out;
}

}  // namespace quorvel::harness
