// Takes typed record fields out of one level's parse result; the first failure is kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/matches.hpp"
#include "cli/parse_error.hpp"
#include "cli/spec.hpp"
#include "cli/value_types.hpp"

namespace quorvel::cli::detail {

class FieldReader {
public:
    // `cmd` is the level the matches belong to; errors show its usage.
    FieldReader(Matches& matches, const CommandSpec& cmd) : m_(matches), cmd_(cmd) {}

    // Optional fields: empty when the argument has no value.
    std::optional<std::string> text(std::string_view id) { return m_.take_one(id); }
    std::optional<std::filesystem::path> path(std::string_view id);
    std::optional<std::uint64_t> number(std::string_view id, const UnsignedType& type);
    // The index of the value among the argument's possible values.
    std::optional<std::size_t> choice(std::string_view id);

    // Plain fields: a missing value is an error naming the id.
    std::string required_text(std::string_view id);
    std::filesystem::path required_path(std::string_view id);
    std::uint64_t required_number(std::string_view id, const UnsignedType& type);
    std::size_t required_choice(std::string_view id);
    bool flag(std::string_view id);

    // Repeatable and many-valued arguments, in command-line order.
    std::vector<std::string> texts(std::string_view id) { return m_.take_all(id); }
    std::vector<std::filesystem::path> paths(std::string_view id);

    const std::optional<ParseError>& error() const { return error_; }

private:
    void fail(ParseErrorKind kind, const std::string& message);
    void missing(std::string_view id);

    Matches& m_;
    const CommandSpec& cmd_;
    std::optional<ParseError> error_;
};

}  // namespace quorvel::cli::detail
