// Reading the follow-up command text and a new-session description.
#include "coding/runtime/follow_up.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::coding::runtime::follow_up {

namespace follow_up_detail {

using nlohmann::ordered_json;

// Splits a follow-up command into one of its request forms and reads the JSON of a new-session
// description into a struct. The two steps are separate: the command reader hands on the JSON text
// unparsed, and the description reader checks names and types but not whether the values are
// usable. Both accepted JSON shapes, array and object, go through the same field setter, which
// works by position in this table.
constexpr std::array<std::string_view, 5> kFields = {"prompt", "cwd", "model", "permission_mode", "context"};
constexpr std::string_view kExpectedFields = "one of `prompt`, `cwd`, `model`, `permission_mode`, `context`";

// The byte offset of the first white-space character and its length; none when there is none.
std::optional<std::pair<std::size_t, std::size_t>> first_space(std::string_view text) {
    // Stepping by whole decoded characters keeps the offset on a character boundary; the length
    // matters because a space such as U+3000 takes three bytes.
    for (std::size_t at = 0; at < text.size();) {
        const utf8::Decoded next = utf8::decode(text.substr(at));
        if (text::is_unicode_space(next.scalar)) return std::pair{at, next.length};
        at += next.length;
    }
    return std::nullopt;
}

std::string describe(const ordered_json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // The unsigned test must come first, because the library also counts unsigned values as
    // integers and one above the signed range would print as negative.
    if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    if (v.is_number_integer()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    if (v.is_array()) return "sequence";
    return "map";
}

Result<std::string> string_field(const ordered_json& v) {
    if (!v.is_string()) return Error(ErrorKind::invalid_data, "invalid type: " + describe(v) + ", expected a string");
    return v.get<std::string>();
}

Result<std::optional<std::string>> optional_field(const ordered_json& v) {
    if (v.is_null()) return std::optional<std::string>();
    auto s = string_field(v);
    if (!s) return std::move(s).error();
    return std::optional<std::string>(std::move(*s));
}

// The index is a position in kFields, so the cases must follow that table's order. Null is
// accepted as absent for cwd, model and context, but is an error for prompt and permission_mode.
Result<void> set_field(NewSession& out, std::size_t index, const ordered_json& v) {
    switch (index) {
        case 0: out.prompt = QV_TRY(string_field(v)); break;
        case 1: out.cwd = QV_TRY(optional_field(v)); break;
        case 2: out.model = QV_TRY(optional_field(v)); break;
        case 3: out.permission_mode = QV_TRY(string_field(v)); break;
        default: out.context = QV_TRY(optional_field(v)); break;
    }
    return ok();
}

}  // namespace follow_up_detail

Request read_command(std::string_view text) {
    namespace d = follow_up_detail;
    const std::string_view t = text::trim_start(text);
    const std::string_view trimmed = text::trim(text);
    // The bare word is matched on the fully trimmed text, the form with an id on text trimmed only
    // at the start; "history  a1 " yields the id "a1".
    if (trimmed == "history" || t.starts_with("history ")) {
        const std::string_view id = text::trim(t.substr(7));
        return History{id.empty() ? std::nullopt : std::optional<std::string>(id)};
    }
    if (trimmed.empty() || trimmed == "show") return Show{};
    if (trimmed == "clear") return Clear{};
    if (t.starts_with("new ")) return New{std::string(t.substr(4))};
    // Any Unicode space may follow "set", and just that one character is removed, so "set  x"
    // keeps a leading space in the prompt. "set" followed by several spaces yields a blank prompt,
    // which prompt_fits refuses later.
    if (auto space = d::first_space(t)) {
        const std::string_view rest = t.substr(space->first + space->second);
        if (t.substr(0, space->first) == "set" && !rest.empty()) return Set{std::string(rest)};
    }
    return Usage{};
}

Result<NewSession> read_new_session(std::string_view json_text) {
    namespace d = follow_up_detail;
    auto parsed = json::parse(json_text);
    if (!parsed) return Error(ErrorKind::invalid_data, parsed.error().message());
    NewSession out;
    // An array is read by position and must hold all five values, with null for the optional ones
    // left out.
    if (parsed->is_array()) {
        if (parsed->size() != d::kFields.size())
            return Error(ErrorKind::invalid_data,
                         "invalid length " + std::to_string(parsed->size()) + ", expected struct NewSession with 5 elements");
        for (std::size_t i = 0; i < d::kFields.size(); ++i) QV_TRY(d::set_field(out, i, (*parsed)[i]));
        return out;
    }
    if (!parsed->is_object())
        return Error(ErrorKind::invalid_data, "invalid type: " + d::describe(*parsed) + ", expected struct NewSession");
    bool has_prompt = false;
    for (const auto& [key, value] : parsed->items()) {
        // The table size stands for "not found", as no field has that index.
        std::size_t index = d::kFields.size();
        for (std::size_t i = 0; i < d::kFields.size(); ++i)
            if (key == d::kFields[i]) index = i;
        if (index == d::kFields.size())
            return Error(ErrorKind::invalid_data, "unknown field `" + key + "`, expected " + std::string(d::kExpectedFields));
        QV_TRY(d::set_field(out, index, value));
        has_prompt = has_prompt || index == 0;
    }
    // Only the prompt is required in an object; the other fields keep the struct's defaults, such
    // as "plan" for the mode.
    if (!has_prompt) return Error(ErrorKind::invalid_data, "missing field `prompt`");
    return out;
}

// Blankness is judged on the trimmed text but the limit on the untrimmed bytes, so surrounding
// spaces count towards it.
bool prompt_fits(std::string_view prompt) { return !text::trim(prompt).empty() && prompt.size() <= kMaxPromptBytes; }

std::string automatic_text(std::string_view prompt) {
    std::string out(kAutomaticPrefix);
    out += prompt;
    return out;
}

}  // namespace quorvel::coding::runtime::follow_up
