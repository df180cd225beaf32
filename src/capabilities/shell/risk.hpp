// Why a shell command line is destructive or dangerous, as a short text for the person approving
// it; read from the text (lower-cased, comments removed), not from a syntax tree.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::capabilities::shell::bash_risk {

// The first reason in the fixed order of checks; none when the command is not risky.
std::optional<std::string> risk_reason(std::string_view command);

bool first_word_is(std::string_view text, std::initializer_list<std::string_view> names);
struct DeleteFlags {
    bool recursive = false;
    bool force = false;
};
// Option words anywhere after the first word (GNU rm reads options after operands), up to "--".
DeleteFlags delete_flags(std::string_view text);
bool targets_are_disposable(std::string_view text);
bool dd_writes_device(std::string_view program, std::string_view text);
std::string_view base_name(std::string_view word);

}  // namespace quorvel::capabilities::shell::bash_risk
