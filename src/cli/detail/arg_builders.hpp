// Small constructors for argument and command definitions, shared by the command tables.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/spec.hpp"

namespace quorvel::cli::detail {

// The long name an id gets by default: each "_" becomes "-".
std::string long_name_of(std::string_view id);

ArgSpec flag_arg(std::string id, std::string help);
// An option named `--<id>` whose value name is the id in upper case unless given.
ArgSpec option_arg(std::string id, ValueType type, std::string help, std::string value_name = {});
// A positional argument whose value name is the id in upper case.
ArgSpec positional_arg(std::string id, ValueType type, std::string help);

CommandSpec command_spec(std::string name, std::string about, bool hidden = false);

// Adds the argument group named after the command's record, listing every argument so far.
void add_record_group(CommandSpec& cmd, std::string record);

// A copy of `a` changed by `edit`, for definitions written as one expression.
template <typename F>
ArgSpec edited(ArgSpec a, F&& edit) {
    edit(a);
    return a;
}

}  // namespace quorvel::cli::detail
