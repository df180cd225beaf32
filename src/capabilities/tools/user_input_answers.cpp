// Result texts of the question tool and their reader.
#include "capabilities/tools/user_input_answers.hpp"

#include <charconv>
#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::capabilities::tools {

namespace user_input_answers_detail {

// Writes the result text of the question tool and reads it back. responses_result renders the
// answers, one line per question when there are several, and read_answers turns such a text into
// one QuestionAnswer per question. Both directions share these phrases, and quoted_literal and
// read_quoted are a matching pair, so wording and escaping must change together. Splitting at line
// ends relies on each answer staying on one line. A pending question travels as JSON instead,
// which read_answers tries first.
constexpr std::string_view kGuidance =
    "The user has NOT answered. This is not consent or authorization. Continue only work independent of this "
    "answer, state any reversible assumptions, and do not repeat the question. If nothing can proceed "
    "independently, report what is blocked and end this turn; the goal will be retained. A later answer "
    "arrives as a new user message.";
constexpr std::string_view kSelected = "User selected: ";
constexpr std::string_view kAnswered = "User answered: ";
// Starts with the same ", " that separates two labels, so parse_answer_text has to look for this
// phrase before it looks for a plain separator.
constexpr std::string_view kAndAnswered = ", and User answered: ";
constexpr std::string_view kAttached = ", and User attached ";
constexpr std::string_view kNothing = "User selected nothing.";

// Control, format, surrogate, private-use, unassigned and separator characters (the plain space
// aside) have no visible form of their own.
bool printable(char32_t c) {
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_hex_escape(std::string& out, char32_t c) {
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(c), 16).ptr;
    out += "\\u{";
    out.append(digits, end);
    out += '}';
}

std::string image_note(std::size_t count) {
    return std::string(kAttached) + std::to_string(count) + (count == 1 ? " image" : " images");
}

// A text beginning with exactly one literal and nothing after it.
std::optional<std::string> whole_literal(std::string_view text) {
    auto read = request_user_input::read_quoted(text);
    if (!read || !read->second.empty()) return std::nullopt;
    return std::move(read->first);
}

std::optional<std::uint64_t> decimal(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is not a digit, so the end is compared too:
    // "3x" gives none instead of 3.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// A missing list and a list with one malformed element both come back empty, so responses_result
// marks each question as declined in either case.
std::vector<UserInputResponse> read_responses(const nlohmann::json& answer) {
    std::vector<UserInputResponse> out;
    if (!answer.is_object()) return out;
    auto list = answer.find("responses");
    if (list == answer.end() || !list->is_array()) return out;
    for (const nlohmann::json& element : *list) {
        auto response = UserInputResponse::deserialize(element);
        if (!response) return {};  // a partial list is never used
        out.push_back(std::move(*response));
    }
    return out;
}

// A header on one line: each question's answer line must stay one line for the reader.
std::string header_on_one_line(std::string_view header) {
    std::string out(header);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

kernel::ToolResult text_result(std::string text, std::vector<kernel::ImageContent> images = {}) {
    return kernel::ToolResult{{}, std::move(text), std::move(images), false};
}

}  // namespace user_input_answers_detail

namespace request_user_input {

namespace uad = user_input_answers_detail;

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        utf8::Decoded d = utf8::decode(text);
        const char32_t c = d.valid ? d.scalar : U'\uFFFD';
        // At least one byte must go, or a decoded length of zero would loop forever.
        text.remove_prefix(d.length == 0 ? 1 : d.length);
        switch (c) {
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            case U'\0': out += "\\0"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            default: break;
        }
        if (!uad::printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
            uad::append_hex_escape(out, c);
        } else {
            utf8::append(out, c);
        }
    }
    out += '"';
    return out;
}

std::string render_answer(const UserInputResponse& response) {
    // Blank text beside a selection is dropped, but without a selection it is still written: an
    // empty string gives User answered: "".
    const bool typed = response.text && !quorvel::text::trim(*response.text).empty();
    std::string out;
    if (!response.selected.empty()) {
        out = uad::kSelected;
        for (std::size_t i = 0; i < response.selected.size(); ++i) {
            if (i > 0) out += ", ";
            out += quoted_literal(response.selected[i]);
        }
        if (typed) out += std::string(uad::kAndAnswered) + quoted_literal(*response.text);
    } else if (response.text) {
        out = std::string(uad::kAnswered) + quoted_literal(*response.text);
    } else {
        out = uad::kNothing;
    }
    // The note can follow each form of answer. Labels A and B, text x and one image give: User
    // selected: "A", "B", and User answered: "x", and User attached 1 image.
    if (!response.images.empty()) out += uad::image_note(response.images.size());
    return out;
}

kernel::ToolResult pending_result(const PendingUserQuestion& pending) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["pending"] = to_json(pending);
    body["guidance"] = uad::kGuidance;
    return uad::text_result(json::dump_compact(body));
}

// With one question the answer is the response itself; with several it is an object with a
// `responses` list in question order. An answer that cannot be read is treated as declined, not as
// an error.
kernel::ToolResult responses_result(const std::vector<UserInputRequest>& questions, bool several,
                                    const nlohmann::json& answer) {
    if (!several) {
        auto response = UserInputResponse::deserialize(answer);
        if (!response || response->declined) return uad::text_result(std::string(kNoAnswerProvided));
        std::string text = render_answer(*response);
        // Rendering has to come first, because it counts the images that are moved out here.
        return uad::text_result(std::move(text), std::move(response->images));
    }
    std::vector<UserInputResponse> responses = uad::read_responses(answer);
    // A short list cannot count as all declined: with no responses for two questions this starts
    // false, and both lines get the declined marker instead of the single no-answer text.
    bool all_declined = responses.size() >= questions.size();
    for (const UserInputResponse& r : responses) all_declined = all_declined && r.declined;
    if (all_declined) return uad::text_result(std::string(kNoAnswerProvided));

    std::string text;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        if (i > 0) text += '\n';
        text += "Q" + std::to_string(i + 1) + " (" + uad::header_on_one_line(questions[i].header) + "): ";
        const bool answered = i < responses.size() && !responses[i].declined;
        text += answered ? render_answer(responses[i]) : std::string(kDeclinedMarker);
    }
    std::vector<kernel::ImageContent> images;
    for (UserInputResponse& r : responses)
        for (kernel::ImageContent& image : r.images) images.push_back(std::move(image));
    return uad::text_result(std::move(text), std::move(images));
}

// Reads one literal at the start of the text and returns its value with what follows the closing
// quote. For "a\"b", "c" the value is a"b and the rest is , "c". The rest is a view into the text
// passed in, so it must not outlive it. A literal that is never closed gives none.
std::optional<std::pair<std::string, std::string_view>> read_quoted(std::string_view text) {
    if (text.empty() || text.front() != '"') return std::nullopt;
    std::string value;
    std::size_t at = 1;
    while (true) {
        if (at >= text.size()) return std::nullopt;
        const char c = text[at];
        if (c == '"') return std::make_pair(std::move(value), text.substr(at + 1));
        if (c != '\\') {
            value += c;
            ++at;
            continue;
        }
        if (++at >= text.size()) return std::nullopt;
        switch (text[at]) {
            case '0': value += '\0'; ++at; continue;
            case 'n': value += '\n'; ++at; continue;
            case 'r': value += '\r'; ++at; continue;
            case 't': value += '\t'; ++at; continue;
            case 'u': {
                if (at + 1 >= text.size() || text[at + 1] != '{') return std::nullopt;
                const std::size_t close = text.find('}', at + 2);
                if (close == std::string_view::npos) return std::nullopt;
                std::string_view digits = text.substr(at + 2, close - at - 2);
                std::uint32_t code = 0;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, 16);
                if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
                if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
                utf8::append(value, static_cast<char32_t>(code));
                at = close + 1;
                continue;
            }
            default: {
                // Any other escaped character, multi-byte ones whole, stands for itself.
                utf8::Decoded d = utf8::decode(text.substr(at));
                const std::size_t length = d.length == 0 ? 1 : d.length;
                value.append(text.substr(at, length));
                at += length;
                continue;
            }
        }
    }
}

// Works from the end inwards: the image note is cut off first, then the remainder must match one
// of the forms of render_answer completely. Anything left over gives none.
std::optional<QuestionAnswer> parse_answer_text(std::string_view text) {
    if (text == kDeclinedMarker) return QuestionAnswer{QuestionAnswer::Declined{}};
    QuestionAnswer::Answered answered;
    std::string_view part = text;
    // The last occurrence is taken because the note ends the text, and it counts only if a number
    // and the word follow with nothing after. In User answered: "x, and User attached 2 images"
    // the closing quote comes after the word, so no count is found and the phrase stays part of
    // the typed text.
    if (std::size_t note = text.rfind(uad::kAttached); note != std::string_view::npos) {
        std::string_view after = text.substr(note + uad::kAttached.size());
        std::optional<std::uint64_t> count;
        if (after.ends_with(" images"))
            count = uad::decimal(after.substr(0, after.size() - 7));
        else if (after.ends_with(" image"))
            count = uad::decimal(after.substr(0, after.size() - 6));
        if (count) {
            answered.images = *count;
            part = text.substr(0, note);
        }
    }
    if (part == uad::kNothing) return QuestionAnswer{std::move(answered)};
    if (part.starts_with(uad::kAnswered)) {
        auto typed = uad::whole_literal(part.substr(uad::kAnswered.size()));
        if (!typed) return std::nullopt;
        answered.text = std::move(*typed);
        return QuestionAnswer{std::move(answered)};
    }
    if (!part.starts_with(uad::kSelected)) return std::nullopt;
    auto first = read_quoted(part.substr(uad::kSelected.size()));
    if (!first) return std::nullopt;
    answered.selected.push_back(std::move(first->first));
    std::string_view rest = first->second;
    while (!rest.empty()) {
        if (rest.starts_with(uad::kAndAnswered)) {
            auto typed = uad::whole_literal(rest.substr(uad::kAndAnswered.size()));
            if (!typed) return std::nullopt;
            answered.text = std::move(*typed);
            return QuestionAnswer{std::move(answered)};
        }
        if (!rest.starts_with(", ")) return std::nullopt;
        auto label = read_quoted(rest.substr(2));
        if (!label) return std::nullopt;
        answered.selected.push_back(std::move(label->first));
        rest = label->second;
    }
    return QuestionAnswer{std::move(answered)};
}

// The result has exactly `count` entries or is none. A pending or wholly unanswered text does not
// tell the questions apart, so its one state is repeated for each.
std::optional<std::vector<QuestionAnswer>> read_answers(std::string_view text, std::size_t count) {
    if (count == 0) return std::nullopt;
    // Ordinary answer text is not JSON; with exceptions off it gives a discarded value, which is
    // not an object and so is no pending question.
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (auto question = persist_pending_question(parsed))
        return std::vector<QuestionAnswer>(count, QuestionAnswer{QuestionAnswer::Pending{question->id}});
    if (text == kNoAnswerProvided) return std::vector<QuestionAnswer>(count, QuestionAnswer{QuestionAnswer::Declined{}});
    if (count == 1) {
        auto one = parse_answer_text(text);
        if (!one) return std::nullopt;
        return std::vector<QuestionAnswer>{std::move(*one)};
    }
    std::vector<QuestionAnswer> out;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= count; ++i) {
        if (start > text.size()) return std::nullopt;
        // The last piece runs to the end of the text, so surplus lines land in it and are rejected
        // below: three lines for two questions give none.
        const std::size_t end = i < count ? text.find('\n', start) : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (i == count && piece.find('\n') != std::string_view::npos) return std::nullopt;
        const std::string prefix = "Q" + std::to_string(i) + " (";
        if (!piece.starts_with(prefix)) return std::nullopt;
        std::string_view rest = piece.substr(prefix.size());
        std::optional<QuestionAnswer> found;
        // A header may itself contain "): ", so each occurrence is tried until the text after it
        // reads as an answer. In Q1 (Scope (a): b): User answered: "x" the first try starts at b):
        // and fails; the second succeeds.
        for (std::size_t at = rest.find("): "); at != std::string_view::npos && !found; at = rest.find("): ", at + 1))
            found = parse_answer_text(rest.substr(at + 3));
        if (!found) return std::nullopt;
        out.push_back(std::move(*found));
    }
    return out;
}

bool is_goal_question_call(std::string_view tool_name, const nlohmann::json& arguments) {
    if (tool_name != "request_user_input" || !arguments.is_object()) return false;
    // Only a real boolean true counts; the string "true" or the number 1 does not.
    auto flag = arguments.find("goal_question_pending");
    return flag != arguments.end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace request_user_input

}  // namespace quorvel::capabilities::tools
