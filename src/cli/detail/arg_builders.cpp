// Builds argument and command definitions with the naming conventions of the command line.
#include "cli/detail/arg_builders.hpp"

namespace quorvel::cli::detail {

namespace {

// Turns ids into filled-in argument and command specs, so that the names shown to users follow
// from the id. The argument builders derive the long name or value name first and then move the id
// into the spec. A command's group is built last, from the arguments the command already holds.
std::string upper_id(std::string_view id) {
    std::string out(id);
    for (char& c : out) {
        // Only ASCII a to z change, so "seed_config" gives "SEED_CONFIG" with its underscore kept.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::string long_name_of(std::string_view id) {
    std::string out(id);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

ArgSpec flag_arg(std::string id, std::string help) {
    ArgSpec a;
    a.long_name = long_name_of(id);
    a.id = std::move(id);
    a.kind = ArgKind::Flag;
    a.help = std::move(help);
    return a;
}

ArgSpec option_arg(std::string id, ValueType type, std::string help, std::string value_name) {
    ArgSpec a;
    a.long_name = long_name_of(id);
    // Must run before the id is moved out below.
    a.value_name = value_name.empty() ? upper_id(id) : std::move(value_name);
    a.id = std::move(id);
    a.kind = ArgKind::Option;
    a.type = type;
    a.help = std::move(help);
    return a;
}

ArgSpec positional_arg(std::string id, ValueType type, std::string help) {
    ArgSpec a;
    a.value_name = upper_id(id);
    a.id = std::move(id);
    a.kind = ArgKind::Positional;
    a.type = type;
    a.help = std::move(help);
    return a;
}

CommandSpec command_spec(std::string name, std::string about, bool hidden) {
    CommandSpec c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.hidden = hidden;
    return c;
}

// Call this after the last argument is added: later ones do not join the group.
void add_record_group(CommandSpec& cmd, std::string record) {
    GroupSpec g;
    g.id = std::move(record);
    for (const ArgSpec& a : cmd.args) g.args.push_back(a.id);
    cmd.groups.push_back(std::move(g));
}

}  // namespace quorvel::cli::detail
