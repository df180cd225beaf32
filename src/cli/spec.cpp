// Lookups in the command tree and its completion for parsing and help.
#include "cli/spec.hpp"

#include <algorithm>

namespace quorvel::cli {

// Searches a command tree by id or name and completes a declared tree for use. The lookups return
// the first match or null, and their pointers lead into the command's own vectors, so adding an
// element may invalidate them. Completion walks from the root down, handing each level its path
// and the global arguments gathered so far. Run it once per tree: a second pass would add the help
// entries again.
const ArgSpec* CommandSpec::find_arg(std::string_view id) const {
    auto it = std::find_if(args.begin(), args.end(), [&](const ArgSpec& a) { return a.id == id; });
    return it == args.end() ? nullptr : &*it;
}

const GroupSpec* CommandSpec::find_group(std::string_view id) const {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const GroupSpec& g) { return g.id == id; });
    return it == groups.end() ? nullptr : &*it;
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view wanted) const {
    auto it = std::find_if(subcommands.begin(), subcommands.end(),
                           [&](const CommandSpec& c) { return c.name == wanted; });
    return it == subcommands.end() ? nullptr : &*it;
}

namespace {

ArgSpec help_flag() {
    ArgSpec a;
    a.id = std::string(kHelpId);
    a.long_name = "help";
    a.short_name = 'h';
    a.help = "Print help";
    return a;
}

ArgSpec version_flag() {
    ArgSpec a;
    a.id = std::string(kVersionId);
    a.long_name = "version";
    a.short_name = 'V';
    a.help = "Print version";
    return a;
}

CommandSpec help_subcommand(const std::string& parent_path) {
    CommandSpec c;
    c.name = std::string(kHelpSubcommand);
    c.about = "Print this message or the help of the given subcommand(s)";
    c.path = parent_path + " help";
    ArgSpec a;
    a.id = "subcommand";
    a.kind = ArgKind::Positional;
    a.value_name = "COMMAND";
    a.multiple_values = true;
    a.help = "The subcommand whose help message to display";
    c.args.push_back(std::move(a));
    return c;
}

// Hidden arguments don't count, so their long text alone never makes the help flag promise more.
bool has_long_help(const CommandSpec& c) {
    if (!c.long_about.empty()) return true;
    return std::any_of(c.args.begin(), c.args.end(),
                       [](const ArgSpec& a) { return !a.hidden && !a.long_help.empty(); });
}

void complete(CommandSpec& cmd, const std::string& path, const std::vector<ArgSpec>& globals) {
    cmd.path = path;
    for (const ArgSpec& g : globals) {
        // A command that declares the same id itself keeps its own version of the argument.
        if (!cmd.find_arg(g.id)) cmd.args.push_back(g);
    }
    ArgSpec help = help_flag();
    // Asked after the globals are copied in, so a global with long help changes the hint in each
    // subcommand too.
    if (has_long_help(cmd)) {
        help.help = "Print help (see more with '--help')";
        help.long_help = "Print help (see a summary with '-h')";
    }
    cmd.args.push_back(std::move(help));
    if (!cmd.version.empty()) cmd.args.push_back(version_flag());

    // Adds this command's own globals for the levels below. The help flag is not global, so each
    // command gets a fresh one with its own wording.
    std::vector<ArgSpec> inherited = globals;
    for (const ArgSpec& a : cmd.args) {
        if (a.global && std::none_of(inherited.begin(), inherited.end(),
                                     [&](const ArgSpec& g) { return g.id == a.id; })) {
            inherited.push_back(a);
        }
    }
    for (CommandSpec& sub : cmd.subcommands) complete(sub, path + " " + sub.name, inherited);
    // Appended after the recursion, so `help` itself gets neither a help flag nor the globals.
    if (!cmd.subcommands.empty()) cmd.subcommands.push_back(help_subcommand(path));
}

}  // namespace

CommandSpec build_tree(CommandSpec root) {
    std::string path = root.name;
    complete(root, path, {});
    return root;
}

}  // namespace quorvel::cli
