// Reads typed values out of a parse result for the record conversions.
#include "cli/detail/field_reader.hpp"

#include <algorithm>

#include "cli/help.hpp"

namespace quorvel::cli::detail {

// Converts the raw strings of one command level into typed fields. The optional readers return
// nullopt for an absent value and for a bad one, but only the bad one records an error; the
// required readers report absence too. A failure does not stop the reading: the required readers
// hand back a placeholder such as 0 or an empty path, and later errors are dropped in favour of
// the first. Callers therefore have to check error() before relying on the fields.
void FieldReader::fail(ParseErrorKind kind, const std::string& message) {
    if (!error_) error_ = raw_parse_error(kind, message, cmd_);
}

void FieldReader::missing(std::string_view id) {
    fail(ParseErrorKind::MissingRequiredArgument,
         "the following required argument was not provided: " + std::string(id));
}

std::optional<std::filesystem::path> FieldReader::path(std::string_view id) {
    std::optional<std::string> v = m_.take_one(id);
    if (!v) return std::nullopt;
    return std::filesystem::path(std::move(*v));
}

std::optional<std::uint64_t> FieldReader::number(std::string_view id, const UnsignedType& type) {
    std::optional<std::string> v = m_.take_one(id);
    if (!v) return std::nullopt;
    Result<std::uint64_t, std::string> n = parse_unsigned(*v, type);
    if (n) return *n;
    const ArgSpec* a = cmd_.find_arg(id);
    fail(ParseErrorKind::ValueValidation,
         "invalid value '" + *v + "' for '" + (a ? arg_display(*a) : std::string(id)) + "': " + n.error());
    return std::nullopt;
}

std::optional<std::size_t> FieldReader::choice(std::string_view id) {
    std::optional<std::string> v = m_.take_one(id);
    if (!v) return std::nullopt;
    const ArgSpec* a = cmd_.find_arg(id);
    if (a) {
        // Exact comparison, in the listed order: the first equal name wins.
        auto it = std::find(a->possible_values.begin(), a->possible_values.end(), *v);
        // The result is a position, so with possible values "a", "b" the text "b" gives 1, and
        // reordering that list changes what callers receive.
        if (it != a->possible_values.end()) return static_cast<std::size_t>(it - a->possible_values.begin());
    }
    // Also reached when the command does not define the id; the message then shows the bare id.
    fail(ParseErrorKind::InvalidValue,
         "invalid value '" + *v + "' for '" + (a ? arg_display(*a) : std::string(id)) + "'");
    return std::nullopt;
}

std::string FieldReader::required_text(std::string_view id) {
    std::optional<std::string> v = m_.take_one(id);
    if (!v) missing(id);
    return v.value_or(std::string());
}

std::filesystem::path FieldReader::required_path(std::string_view id) {
    std::optional<std::filesystem::path> v = path(id);
    if (!v) missing(id);
    return v.value_or(std::filesystem::path());
}

std::uint64_t FieldReader::required_number(std::string_view id, const UnsignedType& type) {
    // Presence is noted before number() takes the value, since its nullopt could mean absent or
    // malformed. For "abc" only the validation error is raised.
    bool present = m_.get(id) && !m_.get(id)->values.empty();
    std::optional<std::uint64_t> v = number(id, type);
    if (!present) missing(id);
    return v.value_or(0);
}

std::size_t FieldReader::required_choice(std::string_view id) {
    bool present = m_.get(id) && !m_.get(id)->values.empty();
    std::optional<std::size_t> v = choice(id);
    if (!present) missing(id);
    // 0 is also the index of the first choice, so only error() tells a failure apart.
    return v.value_or(0);
}

// No recorded flag value at all is an error here, not a silent false.
bool FieldReader::flag(std::string_view id) {
    std::optional<bool> v = m_.take_flag(id);
    if (!v) missing(id);
    return v.value_or(false);
}

std::vector<std::filesystem::path> FieldReader::paths(std::string_view id) {
    std::vector<std::filesystem::path> out;
    for (std::string& v : m_.take_all(id)) out.emplace_back(std::move(v));
    return out;
}

}  // namespace quorvel::cli::detail
