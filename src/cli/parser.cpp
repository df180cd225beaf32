// Parses command-line words into Matches, then checks conflicts and requirements.
#include "cli/parser.hpp"

#include <algorithm>
#include <optional>

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"
#include "cli/help.hpp"
#include "cli/suggestions.hpp"

namespace quorvel::cli {

namespace {

// Turns the words after the program name into a Matches tree, or into a ParseError whose text is
// ready to print. One LevelParser handles one command; on meeting a subcommand name it hands the
// remaining words to a nested LevelParser, so inner levels are validated before outer ones.
// Scanning records occurrences and values and checks each value as it arrives; finish() then adds
// defaults and tests conflicts before requirements. An option given without a value is held in
// pending_ until a later word supplies the value or forces an error. The first error ends the
// parse, and help and version requests leave by the same route.
constexpr std::string_view kMoreInfo = "\n\nFor more information, try '--help'.\n";

// A listed value containing a space, tab or line feed is wrapped in double quotes so that it reads
// as one item: two words becomes "two words", while auto stays bare.
std::string escape_listed(const std::string& v) {
    if (v.find_first_of(" \t\n") == std::string::npos) return v;
    return "\"" + v + "\"";
}

// Builds the bracketed line put below a message. With name "possible values" and values auto and
// never the result is a line feed, two spaces and [possible values: auto, never]. An empty list
// gives an empty string, so callers append the result without testing first.
std::string values_list(std::string_view name, const std::vector<std::string>& values) {
    if (values.empty()) return {};
    std::string out = "\n  [";
    out += name;
    out += ": ";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += escape_listed(values[i]);
    }
    return out + "]";
}

// Needs at least one name: an empty list would take the plural branch and end after the colon, so
// callers check or pass a single name. One name gives "a similar value exists: 'auto'", two give
// "some similar values exist: 'a', 'b'".
std::string did_you_mean(std::string_view context, const std::vector<std::string>& names) {
    std::string out = "  tip:";
    if (names.size() == 1) {
        out += " a similar " + std::string(context) + " exists: ";
    } else {
        out += " some similar " + std::string(context) + "s exist: ";
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// "error: <message>[\n\n<suggestion>...][\n\n<usage>]\n\nFor more information, try '--help'.\n"
ParseError report(ParseErrorKind kind, std::string message, const std::vector<std::string>& tips,
                  const std::optional<std::string>& usage) {
    std::string text = "error: " + std::move(message);
    // This extra line feed makes the blank line before the first tip; each tip then brings its own
    // line feed, so several tips stand on consecutive lines. Without tips nothing is added, and
    // usage or the closing hint supplies its own blank line.
    if (!tips.empty()) text += "\n";
    for (const std::string& tip : tips) text += "\n" + tip;
    if (usage) text += "\n\n" + *usage;
    text += kMoreInfo;
    return ParseError{kind, std::move(text)};
}

std::vector<std::string> subcommand_names(const CommandSpec& cmd) {
    std::vector<std::string> out;
    for (const CommandSpec& c : cmd.subcommands) out.push_back(c.name);
    return out;
}

// State for one command level. It keeps references to the command and its matches, and pending_
// points into the command's argument list, so both objects must outlive the parser. Nothing resets
// the state after run(), so each level needs a fresh instance.
class LevelParser {
public:
    LevelParser(const CommandSpec& cmd, Matches& matches) : cmd_(cmd), m_(matches) {}

    // Reads words from index i to the end. The order of the tests decides what a word means:
    // subcommand name, the -- separator, long option, short options, value for a waiting option,
    // and last a positional. After -- all of these are skipped and each word is a positional.
    std::optional<ParseError> run(const std::vector<std::string>& args, std::size_t i) {
        for (; i < args.size(); ++i) {
            const std::string& word = args[i];
            if (!trailing_) {
                // A word equal to a subcommand name is still plain data when an option waits for
                // its value or a many-valued positional has begun. With a subcommand run, "--name
                // run" stores run as the value of name.
                if (!pending_ && !in_multi_positional_) {
                    if (const CommandSpec* sub = cmd_.find_subcommand(word)) {
                        if (sub->name == kHelpSubcommand) return help_subcommand(args, i + 1);
                        return subcommand(*sub, args, i + 1);
                    }
                }
                // pending_ is left set here, so -- does not count as the value of a waiting
                // option; that option is reported as lacking its value unless another error comes
                // first.
                if (word == "--") {
                    trailing_ = true;
                    in_multi_positional_ = false;
                    continue;
                }
                // Words starting with a dash are tested before the waiting option gets its turn,
                // so "--name --other" does not store --other as a value. Such a value has to be
                // attached, as in --name=--other.
                if (word.size() > 2 && word.starts_with("--")) {
                    if (auto e = long_arg(word.substr(2), args, i)) return e;
                    continue;
                }
                // A lone - fails the length test and goes on as an ordinary word, usable as an
                // option value or a positional.
                if (word.size() > 1 && word[0] == '-') {
                    if (auto e = short_args(std::string_view(word).substr(1))) return e;
                    continue;
                }
                if (pending_) {
                    if (auto e = add_value(*pending_, word)) return e;
                    pending_ = nullptr;
                    continue;
                }
            }
            if (auto e = positional(word)) return e;
        }
        // The line may end right after an option that needs a value, so this must come before
        // defaults and cross-argument checks.
        if (auto e = resolve_pending()) return e;
        return finish();
    }

    // Validation and defaults for a level whose words are all read.
    std::optional<ParseError> finish() {
        if (cmd_.subcommand_required && !m_.subcommand_name()) {
            bool any = std::any_of(m_.entries().begin(), m_.entries().end(),
                                   [](const auto& e) { return e.second.from_command_line; });
            // With nothing given at this level the help page is the report. Its kind is not one
            // that to_stdout() accepts, so it goes to stderr with the usage-error status. If
            // something was given, a short error listing the subcommands is used instead.
            if (!any) {
                return ParseError{ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand,
                                  render_help(cmd_, /*use_long=*/false)};
            }
            return report(ParseErrorKind::MissingSubcommand,
                          "'" + cmd_.path + "' requires a subcommand but one was not provided" +
                              values_list("subcommands", subcommand_names(cmd_)),
                          {}, help_usage(cmd_));
        }
        // Fills in what the line left out, without touching entries already there. An absent flag
        // reads as "false"; an option or positional gets its default if it has one. Help and
        // version flags are exempt from the "false" entry. The conflict check and the requirement
        // triggers look at from_command_line, so a default cannot set them off.
        for (const ArgSpec& a : cmd_.args) {
            if (m_.get(a.id)) continue;
            if (a.kind == ArgKind::Flag && a.id != kHelpId && a.id != kVersionId) {
                m_.insert(a.id, false).values = {"false"};
            } else if (a.default_value) {
                m_.insert(a.id, false).values = {*a.default_value};
            }
        }
        // Conflicts come first: when arguments exclude each other, that is reported even if a
        // required one is missing too.
        if (auto e = check_conflicts()) return e;
        return check_required();
    }

private:
    // Lists what the user typed, for building usage lines. Group ids share the entries with
    // arguments, so an id without an ArgSpec is skipped, as are hidden arguments. Callers may
    // therefore dereference find_arg() on each returned id.
    std::vector<std::string> used_ids(const std::vector<std::string>& excluded = {}) const {
        std::vector<std::string> out;
        for (const auto& [id, matched] : m_.entries()) {
            if (!matched.from_command_line) continue;
            const ArgSpec* a = cmd_.find_arg(id);
            if (!a || a->hidden) continue;
            if (std::find(excluded.begin(), excluded.end(), id) != excluded.end()) continue;
            out.push_back(id);
        }
        return out;
    }

    // Follows the words down the command tree: "help a b" ends at b below a and shows its long
    // page, and bare help shows this level's own. A word that names no subcommand is reported with
    // the usage of the deepest command reached.
    std::optional<ParseError> help_subcommand(const std::vector<std::string>& args, std::size_t i) {
        const CommandSpec* target = &cmd_;
        for (; i < args.size(); ++i) {
            const CommandSpec* next = target->find_subcommand(args[i]);
            if (!next) {
                return report(ParseErrorKind::InvalidSubcommand,
                              "unrecognized subcommand '" + escape_controls(args[i]) + "'", {}, help_usage(*target));
            }
            target = next;
        }
        return ParseError{ParseErrorKind::DisplayHelp, render_help(*target, /*use_long=*/true)};
    }

    std::optional<ParseError> subcommand(const CommandSpec& sub, const std::vector<std::string>& args,
                                         std::size_t i) {
        if (auto e = resolve_pending()) return e;
        Matches sub_matches;
        // The nested parser takes all remaining words, so the scan of this level ends here and
        // does not resume. An error from below is returned before this level's own checks have
        // run.
        LevelParser p(sub, sub_matches);
        if (auto e = p.run(args, i)) return e;
        // Global arguments given after the subcommand count for this level as well.
        for (const ArgSpec& a : cmd_.args) {
            // A value given at this level wins over one given below. Copying upward happens once
            // per level as the recursion unwinds, so a global argument typed two levels down
            // reaches the top if each level in between declares it global.
            if (!a.global || m_.is_present(a.id) || !sub_matches.is_present(a.id)) continue;
            // Going through start_occurrence marks the argument's groups too, so the checks in
            // finish() treat the copied value as if it had been typed here.
            start_occurrence(a).values = sub_matches.get(a.id)->values;
        }
        // Must precede finish(), which reads the subcommand name to decide whether a required
        // subcommand is missing, and must follow the copying above, since sub_matches is moved
        // from.
        m_.set_subcommand(sub.name, std::move(sub_matches));
        return finish();
    }

    // The name has to match in full; abbreviations are not accepted and end up in unknown_long().
    const ArgSpec* by_long(std::string_view name) const {
        for (const ArgSpec& a : cmd_.args) {
            if (a.kind != ArgKind::Positional && !a.long_name.empty() && a.long_name == name) return &a;
        }
        return nullptr;
    }

    const ArgSpec* by_short(char c) const {
        for (const ArgSpec& a : cmd_.args) {
            if (a.kind != ArgKind::Positional && a.short_name == c) return &a;
        }
        return nullptr;
    }

    bool has_positionals() const {
        return std::any_of(cmd_.args.begin(), cmd_.args.end(),
                           [](const ArgSpec& a) { return a.kind == ArgKind::Positional; });
    }

    std::optional<ParseError> long_arg(std::string_view body, const std::vector<std::string>& args,
                                       std::size_t i) {
        std::string_view name = body;
        std::optional<std::string> attached;
        // The split is at the first equals sign, so --set=a=b gives name set and value a=b. With
        // --set= the attached value is present but empty, which differs from no attached value: it
        // goes to add_value() instead of waiting for the next word.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            attached = std::string(body.substr(eq + 1));
        }
        const ArgSpec* arg = by_long(name);
        // An unknown name takes precedence over an earlier option still lacking its value: the
        // pending error is discarded and the unknown argument is reported.
        if (!arg) {
            (void)resolve_pending();
            return unknown_long(std::string(name), args, i);
        }
        // Set before react(), which reads it to choose the page if this argument is the help flag.
        long_help_flag_ = true;
        if (arg->kind == ArgKind::Option) {
            if (attached) return react(*arg, {*attached});
            // react() settles any earlier waiting option first, so this option may be put in
            // pending_ just after it. In the opposite order react() would find this very option
            // waiting and report its value as missing.
            if (auto e = react(*arg, {})) return e;
            await_value(*arg);
            return std::nullopt;
        }
        if (attached) {
            if (auto e = resolve_pending()) return e;
            std::vector<std::string> used = used_ids();
            // The flag was rejected before being recorded, so it is added by hand for the usage
            // line to mention it.
            used.push_back(arg->id);
            return report(ParseErrorKind::TooManyValues,
                          "unexpected value '" + escape_controls(*attached) + "' for '" + arg_display(*arg) +
                              "' found; no more were expected",
                          {}, smart_usage(cmd_, {}, used));
        }
        return react(*arg, {});
    }

    ParseError unknown_long(const std::string& name, const std::vector<std::string>& args, std::size_t i) {
        const std::string shown = escape_controls(name);
        std::vector<std::string> longs;
        for (const ArgSpec& a : cmd_.args) {
            if (a.kind != ArgKind::Positional && !a.long_name.empty()) longs.push_back(a.long_name);
        }
        std::vector<std::string> tips;
        std::vector<std::string> candidates = similar(name, longs);
        std::vector<std::string> used = used_ids();
        if (!candidates.empty()) {
            // The last candidate is taken as the best match. It also joins the used list, unless
            // hidden or already there, so that the usage line shows the suggested option.
            std::string best = candidates.back();
            tips.push_back(did_you_mean("argument", {"--" + best}));
            if (const ArgSpec* a = by_long(best); a && !a->hidden &&
                                                  std::find(used.begin(), used.end(), a->id) == used.end()) {
                used.push_back(a->id);
            }
        } else {
            // A similar option of a subcommand named later on the line.
            std::optional<std::pair<std::size_t, std::string>> found;
            for (const CommandSpec& sub : cmd_.subcommands) {
                std::vector<std::string> sub_longs;
                for (const ArgSpec& a : sub.args) {
                    if (a.kind != ArgKind::Positional && !a.long_name.empty()) sub_longs.push_back(a.long_name);
                }
                std::vector<std::string> c = similar(name, sub_longs);
                if (c.empty()) continue;
                // Only words after the unknown one are searched, because the tip is about an
                // option typed before its subcommand. For "--verbos run" with i = 0 the search
                // starts at index 1 and finds run there.
                auto at = std::find(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end(), sub.name);
                if (at == args.end()) continue;
                std::size_t pos = static_cast<std::size_t>(at - args.begin());
                // When several subcommands offer a similar option, the one named earliest on the
                // line supplies the tip.
                if (!found || pos < found->first) found.emplace(pos, "'" + sub.name + " --" + c.back() + "' exists");
            }
            if (found) tips.push_back("  tip: " + found->second);
            if (!found && !trailing_ && has_positionals()) {
                tips.push_back("  tip: to pass '--" + shown + "' as a value, use '-- --" + shown + "'");
            }
        }
        return report(ParseErrorKind::UnknownArgument, "unexpected argument '--" + shown + "' found", tips,
                      used.empty() ? help_usage(cmd_) : smart_usage(cmd_, {}, used));
    }

    // Reads a cluster such as -abc one character at a time. Flags are recorded and the loop goes
    // on; the first option that takes a value ends the cluster, since whatever follows it is its
    // value.
    std::optional<ParseError> short_args(std::string_view flags) {
        for (std::size_t k = 0; k < flags.size(); ++k) {
            char c = flags[k];
            // Short names are single ASCII characters, so a byte of 0x80 or above is not looked
            // up. The error below uses the decoded length to show a multi-byte character whole and
            // not just its first byte.
            const ArgSpec* arg = static_cast<unsigned char>(c) < 0x80 ? by_short(c) : nullptr;
            if (!arg) {
                (void)resolve_pending();
                std::string shown = escape_controls(flags.substr(k, utf8::decode(flags.substr(k)).length));
                std::vector<std::string> tips;
                if (!trailing_ && has_positionals()) {
                    tips.push_back("  tip: to pass '-" + shown + "' as a value, use '-- -" + shown + "'");
                }
                return report(ParseErrorKind::UnknownArgument, "unexpected argument '-" + shown + "' found", tips,
                              help_usage(cmd_));
            }
            long_help_flag_ = false;
            if (arg->kind != ArgKind::Option) {
                if (auto e = react(*arg, {})) return e;
                continue;
            }
            std::string_view rest = flags.substr(k + 1);
            if (!rest.empty()) {
                // One equals sign is dropped, so -n5 and -n=5 both give 5 and -n==5 gives =5. The
                // test for emptiness came earlier, so -n= supplies an empty value and does not
                // wait for the next word.
                if (rest.front() == '=') rest.remove_prefix(1);
                return react(*arg, {std::string(rest)});
            }
            if (auto e = react(*arg, {})) return e;
            await_value(*arg);
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Positionals fill up in the order they are declared. With src followed by a many-valued
    // files, the words a b c give src = a and files = b, c. Once no slot is left, the word is an
    // error, worded as an unknown subcommand if the command has any.
    std::optional<ParseError> positional(const std::string& word) {
        std::vector<const ArgSpec*> positionals;
        for (const ArgSpec& a : cmd_.args) {
            if (a.kind == ArgKind::Positional) positionals.push_back(&a);
        }
        if (next_positional_ < positionals.size()) {
            const ArgSpec& arg = *positionals[next_positional_];
            // A positional that takes many values collects them across separate runs of words.
            if (!m_.is_present(arg.id)) {
                // Run for the first word alone: for a positional that is not repeatable, a second
                // call would be reported as using the argument twice.
                if (auto e = react(arg, {})) return e;
            }
            if (auto e = add_value(arg, word)) return e;
            if (arg.multiple_values) {
                // The slot index is not advanced, so later words land in the same positional. The
                // flag stops them from being taken as subcommand names; after -- that lookup is
                // already off.
                in_multi_positional_ = !trailing_;
            } else {
                ++next_positional_;
            }
            return std::nullopt;
        }
        (void)resolve_pending();
        if (!cmd_.subcommands.empty()) {
            // After -- a subcommand name is just a word, so the message explains that the
            // separator is what kept it from being recognized.
            if (trailing_ && cmd_.find_subcommand(word)) {
                return report(ParseErrorKind::UnknownArgument, "unexpected argument '" + word + "' found",
                              {"  tip: subcommand '" + word + "' exists; to use it, remove the '--' before it"},
                              help_usage(cmd_));
            }
            std::vector<std::string> candidates = similar(word, subcommand_names(cmd_));
            std::vector<std::string> tips;
            if (!candidates.empty()) tips.push_back(did_you_mean("subcommand", candidates));
            return report(ParseErrorKind::InvalidSubcommand, "unrecognized subcommand '" + escape_controls(word) + "'", tips,
                          help_usage(cmd_));
        }
        return report(ParseErrorKind::UnknownArgument, "unexpected argument '" + escape_controls(word) + "' found", {},
                      help_usage(cmd_));
    }

    // Marks the argument and each group containing it as given, which is how group ids come to
    // take part in the conflict and requirement checks. It runs for an occurrence and again for
    // each value. Use the returned reference before the next insertion, which may move the entry.
    MatchedArg& start_occurrence(const ArgSpec& arg) {
        m_.insert(arg.id, true);
        for (const GroupSpec& g : cmd_.groups) {
            if (std::find(g.args.begin(), g.args.end(), arg.id) != g.args.end()) m_.insert(g.id, true);
        }
        // Looked up again: inserting the groups may have moved the entries.
        return *m_.get(arg.id);
    }

    // One occurrence of `arg`, with its attached values if any.
    std::optional<ParseError> react(const ArgSpec& arg, const std::vector<std::string>& values) {
        // Comes before the help test, so in "--name --help" the missing value of --name is
        // reported and no help is shown.
        if (auto e = resolve_pending()) return e;
        if (arg.id == kHelpId) {
            // Help and version return at once: later words are not read and finish() does not run,
            // so missing required arguments do not hide the page.
            return ParseError{ParseErrorKind::DisplayHelp, render_help(cmd_, /*use_long=*/long_help_flag_)};
        }
        if (arg.id == kVersionId) return ParseError{ParseErrorKind::DisplayVersion, render_version(cmd_)};
        if (m_.is_present(arg.id) && !arg.repeatable) {
            return report(ParseErrorKind::ArgumentConflict,
                          "the argument '" + arg_display(arg) + "' cannot be used multiple times", {},
                          help_usage(cmd_));
        }
        MatchedArg& matched = start_occurrence(arg);
        if (arg.kind == ArgKind::Flag) {
            // Assigned, not appended, so a repeatable flag given three times still holds a single
            // "true".
            matched.values = {"true"};
            return std::nullopt;
        }
        for (const std::string& v : values) {
            if (auto e = add_value(arg, v)) return e;
        }
        return std::nullopt;
    }

    // The tests run from cheap and general to specific: encoding, the fixed list of values, then
    // the argument's own check. The value is stored after all have passed. Just arguments of type
    // Text are tested for UTF-8; for other types the raw bytes are accepted at this point.
    std::optional<ParseError> add_value(const ArgSpec& arg, const std::string& value) {
        if (arg.type == ValueType::Text && !utf8::is_valid(value)) {
            return report(ParseErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments", {},
                          help_usage(cmd_));
        }
        // The comparison is exact, including case. An empty list means that there is no fixed set
        // to match.
        if (!arg.possible_values.empty() &&
            std::find(arg.possible_values.begin(), arg.possible_values.end(), value) == arg.possible_values.end()) {
            return invalid_value(arg, value);
        }
        if (arg.check) {
            if (std::optional<std::string> reason = arg.check(value)) {
                return report(ParseErrorKind::ValueValidation,
                              "invalid value '" + escape_controls(value) + "' for '" + arg_display(arg) + "': " + *reason, {},
                              std::nullopt);
            }
        }
        start_occurrence(arg).values.push_back(value);
        return std::nullopt;
    }

    // An empty value is worded as a missing one, which lets resolve_pending() share this code and
    // gives --color= the same message when color has a fixed list without an empty entry.
    ParseError invalid_value(const ArgSpec& arg, const std::string& value) {
        std::string message = value.empty()
                                  ? "a value is required for '" + arg_display(arg) + "' but none was supplied"
                                  : "invalid value '" + escape_controls(value) + "' for '" + arg_display(arg) + "'";
        message += values_list("possible values", arg.possible_values);
        std::vector<std::string> tips;
        std::vector<std::string> candidates = similar(value, arg.possible_values);
        if (!candidates.empty()) tips.push_back(did_you_mean("value", {candidates.back()}));
        return report(ParseErrorKind::InvalidValue, std::move(message), tips, std::nullopt);
    }

    // Call after react(), so that the count covers earlier occurrences alone. For a repeatable
    // option in "--tag a --tag", the second call stores 1; at the end of the line there is still
    // one value, 1 > 1 fails, and the missing value is reported.
    void await_value(const ArgSpec& arg) {
        pending_ = &arg;
        const MatchedArg* matched = m_.get(arg.id);
        pending_values_before_ = matched ? matched->values.size() : 0;
    }

    // An option named without its value so far: the value must have come by now. Values of earlier
    // occurrences of a repeatable option do not count for this one.
    std::optional<ParseError> resolve_pending() {
        if (!pending_) return std::nullopt;
        const ArgSpec& arg = *pending_;
        // Cleared before the outcome is known, so one waiting option is reported at most once.
        pending_ = nullptr;
        const MatchedArg* matched = m_.get(arg.id);
        if (matched && matched->values.size() > pending_values_before_) return std::nullopt;
        return invalid_value(arg, "");
    }

    // Collects the ids this one excludes by its own declaration. An argument also inherits the
    // conflicts of its groups, and in a group that does not allow multiple members it excludes all
    // the others. Declarations can be one-sided; check_conflicts() looks in both directions.
    std::vector<std::string> direct_conflicts(const std::string& id) const {
        std::vector<std::string> out;
        if (const ArgSpec* a = cmd_.find_arg(id)) {
            out = a->conflicts;
            for (const GroupSpec& g : cmd_.groups) {
                if (std::find(g.args.begin(), g.args.end(), id) == g.args.end()) continue;
                out.insert(out.end(), g.conflicts.begin(), g.conflicts.end());
                if (!g.multiple) {
                    for (const std::string& member : g.args) {
                        if (member != id) out.push_back(member);
                    }
                }
            }
        } else if (const GroupSpec* g = cmd_.find_group(id)) {
            out = g->conflicts;
        }
        return out;
    }

    std::optional<ParseError> check_conflicts() {
        std::vector<std::pair<std::string, std::vector<std::string>>> present;
        for (const auto& [id, matched] : m_.entries()) {
            if (matched.from_command_line) present.emplace_back(id, direct_conflicts(id));
        }
        auto contains = [](const std::vector<std::string>& v, const std::string& x) {
            return std::find(v.begin(), v.end(), x) != v.end();
        };
        for (const auto& [id, own] : present) {
            // Groups may be what an argument collides with, but the message needs an argument as
            // its subject, so group ids are skipped here.
            if (!cmd_.find_arg(id)) continue;
            std::vector<std::string> hits;
            for (const auto& [other, theirs] : present) {
                if (other == id) continue;
                if (contains(own, other)) hits.push_back(other);
                // Both tests can hit for the same pair: with a and b in an exclusive group, b is
                // added twice for a. The seen list below reduces that to one name in the message.
                if (contains(theirs, id)) hits.push_back(other);
            }
            if (hits.empty()) continue;
            std::vector<std::string> shown;
            std::vector<std::string> seen;
            for (const std::string& hit : hits) {
                std::vector<std::string> unrolled = {hit};
                // A group id means nothing to the user, so a hit on a group is shown as its member
                // arguments.
                if (const GroupSpec* g = cmd_.find_group(hit)) unrolled = g->args;
                for (const std::string& u : unrolled) {
                    if (contains(seen, u)) continue;
                    seen.push_back(u);
                    if (const ArgSpec* a = cmd_.find_arg(u)) shown.push_back(arg_display(*a));
                }
            }
            std::string message = "the argument '" + arg_display(*cmd_.find_arg(id)) + "' cannot be used with";
            if (shown.size() == 1) {
                message += " '" + shown.front() + "'";
            } else {
                message += ":";
                for (const std::string& s : shown) message += "\n  " + s;
            }
            // The usage line describes a call that could work: it leaves out the arguments
            // collided with, keeps the rest, and adds what the rest require.
            std::vector<std::string> used = used_ids(hits);
            std::vector<std::string> needed;
            for (const std::string& u : used) {
                for (const std::string& r : cmd_.find_arg(u)->requirements) {
                    if (!contains(used, r) && !contains(hits, r) && !contains(needed, r)) needed.push_back(r);
                }
            }
            return report(ParseErrorKind::ArgumentConflict, std::move(message), {},
                          smart_usage(cmd_, needed, used));
        }
        return std::nullopt;
    }

    // Gathers required ids from four sources: required arguments, required groups, requirements of
    // arguments that were typed, and required_if conditions. An id may name an argument or a
    // group. Both are looked up in the matches, and whatever is absent becomes one combined error.
    std::optional<ParseError> check_required() {
        std::vector<std::string> required;
        for (const ArgSpec& a : cmd_.args) {
            if (a.required) required.push_back(a.id);
        }
        for (const GroupSpec& g : cmd_.groups) {
            if (g.required) required.push_back(g.id);
        }
        for (const auto& [id, matched] : m_.entries()) {
            if (!matched.from_command_line) continue;
            if (const ArgSpec* a = cmd_.find_arg(id)) {
                for (const std::string& r : a->requirements) {
                    if (std::find(required.begin(), required.end(), r) == required.end()) required.push_back(r);
                }
            }
        }
        for (const ArgSpec& a : cmd_.args) {
            // One matching condition is enough. Each is an argument id and a value, and it holds
            // if that argument was typed and has that value among its values; a default equal to
            // the value does not count.
            bool wanted = std::any_of(a.required_if.begin(), a.required_if.end(), [&](const auto& condition) {
                const MatchedArg* other = m_.get(condition.first);
                return other && other->from_command_line &&
                       std::find(other->values.begin(), other->values.end(), condition.second) != other->values.end();
            });
            if (wanted && std::find(required.begin(), required.end(), a.id) == required.end()) required.push_back(a.id);
        }
        std::vector<std::string> missing;
        for (const std::string& r : required) {
            if (m_.is_present(r)) continue;
            if (const GroupSpec* g = cmd_.find_group(r)) {
                // A group is satisfied by a single present member.
                bool any = std::any_of(g->args.begin(), g->args.end(), [&](const std::string& x) { return m_.is_present(x); });
                if (any) continue;
            }
            missing.push_back(r);
        }
        if (missing.empty()) return std::nullopt;

        std::vector<std::string> group_members;
        std::vector<std::string> groups;
        std::vector<std::string> opts;
        std::vector<std::string> positionals;
        auto add_unique = [](std::vector<std::string>& v, std::string s) {
            if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
        };
        std::vector<std::string> listed = required;
        listed.insert(listed.end(), missing.begin(), missing.end());
        for (const std::string& id : listed) {
            if (const GroupSpec* g = cmd_.find_group(id)) {
                add_unique(groups, group_display(cmd_, id));
                group_members.insert(group_members.end(), g->args.begin(), g->args.end());
            }
        }
        for (const std::string& id : listed) {
            const ArgSpec* a = cmd_.find_arg(id);
            if (!a || m_.is_present(id)) continue;
            // Members of a listed group are not named one by one, because the group's own line
            // already stands for them.
            if (std::find(group_members.begin(), group_members.end(), id) != group_members.end()) continue;
            add_unique(a->kind == ArgKind::Positional ? positionals : opts, arg_display(*a, true));
        }
        std::string message = "the following required arguments were not provided:";
        // Positionals are listed first, then options, then groups, whatever order they were
        // declared in.
        for (const auto* list : {&positionals, &opts, &groups}) {
            for (const std::string& s : *list) message += "\n  " + s;
        }
        std::vector<std::string> used = used_ids();
        used.insert(used.end(), missing.begin(), missing.end());
        return report(ParseErrorKind::MissingRequiredArgument, std::move(message), {},
                      smart_usage(cmd_, required, used));
    }

    const CommandSpec& cmd_;
    Matches& m_;
    // The option whose value is expected as the next word, or null. While set, it keeps the next
    // word from being read as a subcommand.
    const ArgSpec* pending_ = nullptr;
    // How many values the waiting option had when it was named; resolve_pending() needs more than
    // this to count it as supplied.
    std::size_t pending_values_before_ = 0;
    // Set by -- and not cleared again: the remaining words of this level are positionals.
    bool trailing_ = false;
    bool in_multi_positional_ = false;
    // Index among the positionals alone, not into the full argument list. It stays put on a
    // many-valued positional.
    std::size_t next_positional_ = 0;
    // --help asks for the long page; -h for the short one.
    bool long_help_flag_ = false;
};

}  // namespace

// The parser writes into matches by reference, so matches is declared first. On an error the
// partly filled matches are dropped and just the report is returned.
Result<Matches, ParseError> parse(const CommandSpec& root, const std::vector<std::string>& args) {
    Matches matches;
    LevelParser parser(root, matches);
    if (auto e = parser.run(args, 0)) return std::move(*e);
    return matches;
}

}  // namespace quorvel::cli
