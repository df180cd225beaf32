// Renders help pages, version lines and usage lines in the layout users of the parser expect.
#include "cli/help.hpp"

#include <algorithm>
#include <tuple>

#include "base/utf8.hpp"

namespace quorvel::cli {

namespace {

constexpr std::string_view kTab = "  ";
constexpr std::size_t kTabWidth = 2;
// Added after kTab, so help on a line of its own starts ten columns in; push_help uses the same
// sum for continuation lines.
constexpr std::string_view kNextLineIndent = "        ";

// The ranges are inclusive and fixed here rather than taken from the locale. A scalar outside them
// counts one column in display_width, combining marks included.
bool wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool shown(const ArgSpec& a) { return !a.hidden; }

// Only a space, tab or line feed triggers quoting, and escaping happens only inside quotes: a"b
// stays as it is, while a "b becomes "a \"b".
std::string quoted_if_spaced(const std::string& v) {
    if (v.find_first_of(" \t\n") == std::string::npos) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Defaults and possible values shown after an argument's help.
std::string spec_values(const ArgSpec& a, bool use_long) {
    // The default comes before the possible values. An argument with neither gives an empty
    // string, which push_help takes as nothing to append.
    std::vector<std::string> parts;
    if (a.default_value) parts.push_back("[default: " + quoted_if_spaced(*a.default_value) + "]");
    if (!a.possible_values.empty()) {
        std::string pv = "[possible values: ";
        for (std::size_t i = 0; i < a.possible_values.size(); ++i) {
            if (i) pv += ", ";
            pv += quoted_if_spaced(a.possible_values[i]);
        }
        parts.push_back(pv + "]");
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += use_long ? "\n" : " ";
        out += parts[i];
    }
    return out;
}

// Pads after each line feed but not before the first line, because the caller has already moved
// the output to the column where that line starts.
void indent_continuation(std::string& text, std::size_t spaces) {
    std::string pad(spaces, ' ');
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += pad;
    }
    text = std::move(out);
}

// Writes the text that follows a name. With next_line it breaks the line first; otherwise the
// caller must already have padded to the help column.
void push_help(std::string& out, const ArgSpec* arg, const std::string& about, const std::string& specs,
               bool next_line, std::size_t longest, bool use_long) {
    if (next_line) {
        out += '\n';
        out += kTab;
        out += kNextLineIndent;
    }
    // Columns for continuation lines. With longest at 10 a positional's help sits at 14 (tab,
    // name, gap) and an option's at 18, the extra four being the room for "-s, ".
    std::size_t spaces = next_line                         ? kTab.size() + kNextLineIndent.size()
                         : (arg && arg->kind == ArgKind::Positional) ? longest + kTabWidth * 2
                                                                     : longest + kTabWidth * 2 + 4;
    std::string text = about;
    if (!specs.empty()) {
        // A long argument entry sets the bracketed values off with a blank line; elsewhere they
        // follow on the same line. An argument without help shows them alone.
        if (!text.empty()) text += (use_long && arg) ? "\n\n" : " ";
        text += specs;
    }
    indent_continuation(text, spaces);
    out += text;
}

// Tells whether one entry's help is too wide to sit beside its name. An option with longest at 40
// takes 48 of 100 columns, so help wider than 52 moves down; at 32 it takes exactly 40, which does
// not pass the 0.40 test.
bool arg_next_line(const ArgSpec& a, const std::string& specs, std::size_t longest, bool use_long) {
    if (use_long) return true;
    std::size_t h_w = display_width(a.help.empty() ? a.long_help : a.help) + display_width(specs);
    std::size_t taken = a.kind == ArgKind::Positional ? longest + kTabWidth * 2 : longest + kTabWidth * 2 + 4;
    // The first comparison has to come first: the sizes are unsigned, so kHelpWidth - taken would
    // wrap to a huge number if the names took more than 100 columns.
    return kHelpWidth >= taken && static_cast<float>(taken) / static_cast<float>(kHelpWidth) > 0.40f &&
           h_w > kHelpWidth - taken;
}

// Works in two passes: it measures the widest name and settles one layout for the whole list, then
// prints. The list is taken by value, so sorting it leaves the caller's order alone.
void write_args(std::string& out, std::vector<const ArgSpec*> args, bool use_long) {
    std::size_t longest = 2;
    for (const ArgSpec* a : args) {
        // A flag with only a short name is not measured, as its "-s" is covered by the starting
        // value of 2.
        if (a->kind == ArgKind::Option || !a->long_name.empty() || a->short_name == 0) {
            longest = std::max(longest, display_width(arg_display(*a)));
        }
    }
    // Looking at the first entry is enough because render_help passes positionals and options in
    // separate lists. Positionals must keep their order, which is the order they are typed in.
    if (args.empty() || args.front()->kind != ArgKind::Positional) {
        // Declared options first in their order; the built-in help and version flags last.
        std::stable_sort(args.begin(), args.end(), [](const ArgSpec* x, const ArgSpec* y) {
            auto builtin = [](const ArgSpec* a) { return a->id == kHelpId || a->id == kVersionId; };
            return !builtin(x) && builtin(y);
        });
    }
    // One entry that needs its own line moves the help of the whole list, so the two layouts never
    // mix within a section.
    bool next_line = std::any_of(args.begin(), args.end(), [&](const ArgSpec* a) {
        return arg_next_line(*a, spec_values(*a, use_long), longest, use_long);
    });
    for (std::size_t i = 0; i < args.size(); ++i) {
        const ArgSpec& a = *args[i];
        if (i) {
            out += '\n';
            if (next_line && use_long) out += '\n';
        }
        out += kTab;
        if (a.short_name) {
            out += '-';
            out += a.short_name;
        } else if (!a.long_name.empty()) {
            // Four spaces take the place of "-s, ", so long names line up whether or not a short
            // one precedes them.
            out += "    ";
        }
        if (!a.long_name.empty()) {
            if (a.short_name) out += ", ";
            out += "--" + a.long_name;
        }
        std::string display = arg_display(a);
        if (a.kind == ArgKind::Positional) {
            out += display;
        } else if (a.kind == ArgKind::Option) {
            out += " <" + a.value_name + ">";
        }
        if (!(use_long || next_line)) {
            std::size_t self_len = display_width(display);
            // The display leaves out the "-s, " column, so a short-only flag, which never fills
            // it, gets four more spaces. With longest at 12, an 8-column long option gets 6 spaces
            // and its help starts at 2 + 4 + 8 + 6 = 20, the same 12 + 8 that arg_next_line
            // reckons with.
            std::size_t padding = a.kind == ArgKind::Positional ? kTabWidth
                                  : !a.long_name.empty()        ? kTabWidth
                                                                : kTabWidth + 4;
            out.append(longest + padding - self_len, ' ');
        }
        // Each page prefers its own text and falls back on the other, so an argument with just one
        // of them is described on both pages.
        const std::string& about = use_long ? (a.long_help.empty() ? a.help : a.long_help)
                                            : (a.help.empty() ? a.long_help : a.help);
        push_help(out, &a, about, spec_values(a, use_long), next_line, longest, use_long);
    }
}

void write_subcommands(std::string& out, const CommandSpec& cmd) {
    std::size_t longest = 2;
    std::vector<const CommandSpec*> list;
    for (const CommandSpec& sub : cmd.subcommands) {
        if (sub.hidden) continue;
        longest = std::max(longest, display_width(sub.name));
        list.push_back(&sub);
    }
    // The same rule as arg_next_line without the four columns for short names: the longest name
    // must reach 37 columns before taken, at 41, passes the 0.40 share.
    bool next_line = std::any_of(list.begin(), list.end(), [&](const CommandSpec* sub) {
        std::size_t h_w = display_width(sub->about.empty() ? sub->long_about : sub->about);
        std::size_t taken = longest + kTabWidth * 2;
        return kHelpWidth >= taken && static_cast<float>(taken) / static_cast<float>(kHelpWidth) > 0.40f &&
               h_w > kHelpWidth - taken;
    });
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CommandSpec& sub = *list[i];
        if (i) out += '\n';
        out += kTab;
        out += sub.name;
        if (!next_line) out.append(longest + kTabWidth - display_width(sub.name), ' ');
        push_help(out, nullptr, sub.about.empty() ? sub.long_about : sub.about, "", next_line, longest,
                  /*use_long=*/false);
    }
}

// Required options are left out because help_usage spells them out itself, and the built-in help
// and version flags alone do not earn an [OPTIONS].
bool needs_options_tag(const CommandSpec& cmd) {
    for (const ArgSpec& a : cmd.args) {
        if (a.kind == ArgKind::Positional || a.id == kHelpId || a.id == kVersionId) continue;
        if (a.hidden || a.required) continue;
        return true;
    }
    return false;
}

void trim_end(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
}

// Positional arguments as usage shows them, in order; `listed` ones are shown as required.
std::vector<std::string> positional_usage(const CommandSpec& cmd, const std::vector<std::string>& listed) {
    std::vector<std::string> out;
    for (const ArgSpec& a : cmd.args) {
        if (a.kind != ArgKind::Positional || a.hidden) continue;
        // An id in `listed` turns an optional [FILE] into <FILE>; smart_usage uses this for
        // positionals the user gave or must give.
        bool req = a.required || std::find(listed.begin(), listed.end(), a.id) != listed.end();
        out.push_back(arg_display(a, req));
    }
    return out;
}

}  // namespace

// The loop moves on by the decoded length, so it relies on utf8::decode reporting at least one
// byte for non-empty text.
std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    while (!text.empty()) {
        utf8::Decoded d = utf8::decode(text);
        width += wide(d.scalar) ? 2 : 1;
        text.remove_prefix(d.length);
    }
    return width;
}

std::string arg_display(const ArgSpec& arg) { return arg_display(arg, arg.required); }

// An argument with both names is shown by its long one only. `required` has no effect on flags and
// options.
std::string arg_display(const ArgSpec& arg, bool required) {
    std::string out;
    if (arg.kind == ArgKind::Positional) {
        out = required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
        if (arg.multiple_values || arg.repeatable) out += "...";
        return out;
    }
    if (!arg.long_name.empty()) {
        out = "--" + arg.long_name;
    } else if (arg.short_name) {
        out = std::string("-") + arg.short_name;
    }
    if (arg.kind == ArgKind::Option) out += " <" + arg.value_name + ">";
    return out;
}

// An id that names no argument is skipped, and an unknown group gives "<>". Positionals appear by
// bare value name, so brackets do not nest: <FILE|--stdin>.
std::string group_display(const CommandSpec& cmd, std::string_view group_id) {
    const GroupSpec* g = cmd.find_group(group_id);
    std::string out = "<";
    if (g) {
        bool first = true;
        for (const std::string& id : g->args) {
            const ArgSpec* a = cmd.find_arg(id);
            if (!a) continue;
            if (!first) out += '|';
            first = false;
            out += a->kind == ArgKind::Positional ? a->value_name : arg_display(*a);
        }
    }
    return out + ">";
}

std::string help_usage(const CommandSpec& cmd) {
    std::string out = "Usage: " + cmd.path + " ";
    if (needs_options_tag(cmd)) out += "[OPTIONS] ";
    // These are the required options that needs_options_tag passes over; without this loop they
    // would be missing from the line.
    for (const ArgSpec& a : cmd.args) {
        if (a.required && !a.hidden && a.kind != ArgKind::Positional) out += arg_display(a) + " ";
    }
    for (const std::string& p : positional_usage(cmd, {})) out += p + " ";
    bool visible_subs = std::any_of(cmd.subcommands.begin(), cmd.subcommands.end(),
                                    [](const CommandSpec& c) { return !c.hidden; });
    // Optional subcommands are shown in square brackets here, whereas smart_usage mentions a
    // subcommand only when it is required.
    if (visible_subs) out += cmd.subcommand_required ? "<COMMAND>" : "[COMMAND]";
    trim_end(out);
    return out;
}

// Groups are resolved in a first pass so that the second can leave out their members; otherwise an
// option could appear both inside its group and by itself.
std::string smart_usage(const CommandSpec& cmd, const std::vector<std::string>& required,
                        const std::vector<std::string>& used) {
    std::vector<std::string> ids = required;
    ids.insert(ids.end(), used.begin(), used.end());
    std::vector<std::string> group_members;
    std::vector<std::string> groups;
    for (const std::string& id : ids) {
        if (const GroupSpec* g = cmd.find_group(id)) {
            std::string shown_group = group_display(cmd, id);
            if (std::find(groups.begin(), groups.end(), shown_group) == groups.end()) groups.push_back(shown_group);
            group_members.insert(group_members.end(), g->args.begin(), g->args.end());
        }
    }
    std::vector<std::string> opts;
    std::vector<std::string> positionals;
    for (const std::string& id : ids) {
        const ArgSpec* a = cmd.find_arg(id);
        // Group ids also pass through this loop and drop out here when no argument has that id, as
        // does any id the command does not know.
        if (!a || std::find(group_members.begin(), group_members.end(), id) != group_members.end()) continue;
        if (a->kind == ArgKind::Positional) {
            positionals.push_back(id);
            continue;
        }
        std::string shown_arg = arg_display(*a, true);
        // The same argument may be in both `required` and `used`; comparing the shown text keeps
        // it to one mention, at its first place.
        if (std::find(opts.begin(), opts.end(), shown_arg) == opts.end()) opts.push_back(shown_arg);
    }
    std::string out = "Usage: " + cmd.path + " ";
    for (const std::string& o : opts) out += o + " ";
    for (const std::string& g : groups) out += g + " ";
    // Goes through the command's own positionals, so they keep their declared order, and optional
    // ones the user did not give still appear, as [NAME].
    for (const std::string& p : positional_usage(cmd, positionals)) out += p + " ";
    if (cmd.subcommand_required) out += "<COMMAND>";
    trim_end(out);
    return out;
}

std::string render_version(const CommandSpec& cmd) { return cmd.name + " " + cmd.version + "\n"; }

std::string render_help(const CommandSpec& cmd, bool use_long) {
    // The long page differs only where something has a long text.
    use_long = use_long && (!cmd.long_about.empty() ||
                            std::any_of(cmd.args.begin(), cmd.args.end(),
                                        [](const ArgSpec& a) { return !a.hidden && !a.long_help.empty(); }));
    std::string out;
    const std::string& about = use_long && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
    if (!about.empty()) out += about + "\n";
    out += "\n";
    out += help_usage(cmd);
    out += "\n\n";

    std::vector<const ArgSpec*> positionals;
    std::vector<const ArgSpec*> options;
    for (const ArgSpec& a : cmd.args) {
        if (!shown(a)) continue;
        (a.kind == ArgKind::Positional ? positionals : options).push_back(&a);
    }
    bool first = true;
    // Puts a blank line before each section but the first. This relies on write_args and
    // write_subcommands ending without a line feed.
    auto section = [&](std::string_view heading) {
        if (!first) out += "\n\n";
        first = false;
        out += heading;
        out += ":\n";
    };
    // Checks for a visible subcommand first, so a command whose subcommands are all hidden gets no
    // empty "Commands" heading.
    if (std::any_of(cmd.subcommands.begin(), cmd.subcommands.end(), [](const CommandSpec& c) { return !c.hidden; })) {
        section("Commands");
        write_subcommands(out, cmd);
    }
    if (!positionals.empty()) {
        section("Arguments");
        write_args(out, positionals, use_long);
    }
    if (!options.empty()) {
        section("Options");
        write_args(out, options, use_long);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == '\n') out.erase(out.begin());
    // The trimming above removes the blank line an empty about leaves at the top, and the page
    // ends in exactly one line feed.
    return out + "\n";
}

}  // namespace quorvel::cli
