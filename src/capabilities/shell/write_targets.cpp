// Textual write-target extraction: segments, tokens, wrappers, redirections and file commands.
#include "capabilities/shell/write_targets.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "capabilities/shell/protected_paths.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::shell::bash_workspace_gate {

namespace detail {

// Works out from the text of a shell command which paths it writes or removes, without running or
// expanding anything. write_targets drives the work: it joins continued lines, collects
// redirection targets, then cuts the text into segments and words, looks past wrappers for the
// program and reads its operands. Words keep their quotes until dequote, because the splitting
// steps need them to tell a real separator from a quoted one. Findings gather in one Notes object,
// where a single unreadable target makes the whole answer Undetermined. any_protected then checks
// such targets against the protected paths.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Line continuations removed, then trimmed.
std::string join_continuations(std::string_view command) {
    std::string out;
    out.reserve(command.size());
    for (std::size_t i = 0; i < command.size(); ++i) {
        // The CRLF form takes three characters, so i moves by two here and once more in the loop.
        // substr is in range even at the last character, since a start equal to the size gives an
        // empty view.
        if (command[i] == '\\' && command.substr(i + 1, 2) == "\r\n") {
            i += 2;
            continue;
        }
        if (command[i] == '\\' && i + 1 < command.size() && command[i + 1] == '\n') {
            ++i;
            continue;
        }
        out.push_back(command[i]);
    }
    return std::string(quorvel::text::trim_ascii(out));
}

// How command_index steps over one wrapper: its options, the separate values of the listed
// options, then the operand if there is one. An option missing from value_options would leave its
// value to be taken for the program.
struct WrapperRule {
    std::string_view name;
    // Options whose value is the next word when written apart.
    std::initializer_list<std::string_view> value_options;
    // A positional argument (a duration) comes before the wrapped program.
    bool takes_operand;
};

// `nice -n 5`, `sudo -u root`, `timeout -s KILL 5`, `ionice -c 3` and `stdbuf -o L` all put a value
// between the wrapper and the program it runs.
const std::array<WrapperRule, 14>& wrapper_rules() {
    // The initializer lists point to arrays that live as long as this static object because it is
    // initialized directly from braces. Rules built as temporaries and copied in would be left
    // with dangling lists.
    static const std::array<WrapperRule, 14> rules = {{
        {"sudo", {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U"}, false},
        {"doas", {"-u", "-C"}, false},
        {"env", {"-u", "-C", "-S"}, false},
        {"timeout", {"-s", "-k"}, true},
        {"nice", {"-n"}, false},
        {"ionice", {"-c", "-n", "-p", "-P", "-u"}, false},
        {"stdbuf", {"-i", "-o", "-e"}, false},
        {"time", {"-f", "-o"}, false},
        {"command", {}, false},
        {"builtin", {}, false},
        {"exec", {"-a"}, false},
        {"nohup", {}, false},
        {"setsid", {}, false},
        {"flock", {"-w", "-E", "--timeout", "--conflict-exit-code"}, true},  // the operand is the lock file
    }};
    return rules;
}

// The pointer refers to the static table, so it stays valid for the whole run; nullptr means that
// the word is not a wrapper but the program itself.
const WrapperRule* wrapper_rule(std::string_view program) {
    for (const WrapperRule& rule : wrapper_rules())
        if (rule.name == program) return &rule;
    return nullptr;
}

// An equals sign anywhere counts too, so assignments before a program are stepped over like
// options: in `env A=1 rm x`, both `env` and `A=1` are passed and `rm` is found.
bool is_option_like(std::string_view token) {
    return (!token.empty() && token.front() == '-') || token.find('=') != std::string_view::npos;
}

// The leading `&` covers descriptor copies: `2>&1` arrives here as the target `&1`, which names no
// file.
bool is_harmless_target(std::string_view target) {
    return target == "/dev/null" || target == "/dev/stdout" || target == "/dev/stderr" ||
           (!target.empty() && target.front() == '&');
}

// Tells whether a target depends on the current directory, which matters once a `cd` has been
// seen. Only `~` and `~/` count as fixed; a form such as `~name/x` is treated as relative.
bool is_relative_target(std::string_view target) {
    return !(target.starts_with("/") || target == "~" || target.starts_with("~/"));
}

// Gathers the findings of all segments. Both add and unknown set writes, so undeterminable implies
// writes, and targets found before or after an unknown do not make the answer readable again.
struct Notes {
    bool writes = false;
    bool undeterminable = false;
    std::vector<std::string> targets;

    void add(std::string target) {
        writes = true;
        targets.push_back(std::move(target));
    }
    void unknown() {
        writes = true;
        undeterminable = true;
    }
};

// GNU sed edits in place with -i/--in-place anywhere among its words (options permute).
bool sed_edits_in_place(const std::vector<std::string>& args) {
    for (const std::string& raw : args) {
        const std::string a = unquote(raw);
        if (a == "--") return false;
        if (a == "--in-place" || a.starts_with("--in-place=")) return true;
        // The size test comes first so that a[1] exists. Long options are passed over here,
        // because their letters are not a cluster of short ones.
        if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
        for (std::size_t i = 1; i < a.size(); ++i) {
            const char c = a[i];
            // Short options can share a word: `-ni` reaches the i and counts, as does `-i.bak`,
            // while `-ei` stops at the e because the i is then script text.
            if (c == 'i') return true;
            // -e, -f and -l take a value: the rest of the word is that value.
            if (c == 'e' || c == 'f' || c == 'l' || !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
        }
    }
    return false;
}

// Adds what one program changes to the notes. A program outside the known set, or a known one
// without operands, leaves them untouched, so it counts as no write.
void note_file_command(std::string_view program, const std::vector<std::string>& args, Notes& notes) {
    if (program == "dd") {
        for (const std::string& raw : args) {
            const std::string a = dequote(raw);
            if (!a.starts_with("of=")) continue;
            const std::string value = a.substr(3);
            // In `dd if=a of=b` only `b` is noted. An expansion in the value makes the target
            // unknown, and an empty value adds nothing.
            if (has_expansion(value)) notes.unknown();
            else if (!value.empty()) notes.add(value);
            break;
        }
        return;
    }
    if (program == "sed") {
        // The edited files are not separated from the script and the option values, so an in-place
        // edit is reported as unknown instead of listing its words.
        if (sed_edits_in_place(args)) notes.unknown();
        return;
    }
    // Copies and links change only their destination, while the programs in the third group change
    // each operand. `cp a b` therefore gives `b`, but `mv a b` gives both, since the source
    // disappears.
    const bool copies = program == "cp";
    const bool links = program == "ln";
    const bool removes = program == "rm" || program == "rmdir" || program == "unlink" || program == "mv" ||
                         program == "shred" || program == "truncate" || program == "tee";
    if (!copies && !links && !removes) return;
    auto found = operands(args);
    if (!found) {
        notes.unknown();
        return;
    }
    if (copies || links) {
        // A directory given by option is the destination, so all the operands are then sources.
        // Without it the last operand is the destination: `cp a b dir` gives `dir`. A lone `ln
        // /x/y` gives `y`.
        if (found->target_dir) notes.add(*found->target_dir);
        else if (found->operands.size() >= 2 || (copies && !found->operands.empty()))
            notes.add(found->operands.back());
        else if (links && found->operands.size() == 1)
            // `ln TARGET` makes a link named after the target in the current directory.
            notes.add(std::filesystem::path(found->operands.back()).filename().string());
        return;
    }
    for (std::string& operand : found->operands) notes.add(std::move(operand));
    if (found->target_dir) notes.add(*found->target_dir);
}

// What is needed to find the end of a here-document body: the line to wait for, and whether
// leading tabs are ignored when comparing, as after `<<-`.
struct HereDocument {
    std::string delimiter;
    bool strip_tabs = false;
};

// The delimiter word of a here-document whose `<<` ends just before `at`, quoting removed.
HereDocument here_document_at(std::string_view command, std::size_t at) {
    HereDocument doc;
    if (at < command.size() && command[at] == '-') {
        doc.strip_tabs = true;
        ++at;
    }
    while (at < command.size() && (command[at] == ' ' || command[at] == '\t')) ++at;
    // Quotes and backslashes are dropped as the word is read, because the closing line carries
    // none: `<<'EOF'`, `<<\EOF` and `<<EOF` all wait for `EOF`.
    char quote = 0;
    for (; at < command.size(); ++at) {
        const char c = command[at];
        if (quote) {
            if (c == quote) quote = 0;
            else doc.delimiter.push_back(c);
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\') {
            if (at + 1 < command.size()) doc.delimiter.push_back(command[++at]);
        } else if (is_space(c) || std::string_view(";&|<>()").find(c) != std::string_view::npos) {
            break;
        } else {
            doc.delimiter.push_back(c);
        }
    }
    return doc;
}

// The lines of the bodies of `docs`, the first starting at `from`, up to and with each delimiter
// line (or to the end of the text when one is missing); answers the position of the line feed
// after the last of them.
std::size_t here_document_lines(std::string_view command, std::size_t from, const std::vector<HereDocument>& docs,
                                std::vector<std::string_view>& lines) {
    std::size_t line_start = from;
    // Bodies follow one another in the order of their operators, so line_start carries over from
    // one document to the next. A missing delimiter uses up the text and leaves no lines for later
    // documents.
    for (const HereDocument& doc : docs) {
        while (line_start < command.size()) {
            std::size_t line_end = command.find('\n', line_start);
            if (line_end == std::string_view::npos) line_end = command.size();
            std::string_view line = command.substr(line_start, line_end - line_start);
            // The line is stored before tabs and the carriage return are cut off, since those cuts
            // serve only the comparison. The delimiter line is stored too.
            lines.push_back(line);
            // For a line of nothing but tabs, find_first_not_of returns npos; the minimum with the
            // size keeps remove_prefix within the line.
            if (doc.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            line_start = line_end + 1;
            if (line == doc.delimiter) break;
        }
    }
    // When the text ran out, line_start is one past the size, and this gives the size. Otherwise
    // it gives the line feed itself, which the caller's loop then steps over: with `rm` starting
    // at 17, the result is 16.
    return std::min(line_start, command.size() + 1) - 1;
}

}  // namespace detail

// Comments are passed over, and the lines of a here-document body are split each on its own: a quote
// character in them must not hide the commands after them. (What looks like a here-document may be
// a shift, as in `$((1<<2))`, so its lines are still read as commands.)
std::vector<std::string> split_segments(std::string_view command) {
    std::vector<std::string> segments;
    std::string current;
    char quote = 0;
    bool after_gt = false;  // the last character kept was an unescaped '>' outside quotes
    bool word_start = true;
    std::vector<detail::HereDocument> pending_documents;
    // Clearing after the move puts the string back into a known empty state for the next segment.
    // Segments may be empty, so callers must cope with ones that hold no words.
    auto end_segment = [&] {
        segments.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote) {
            current.push_back(c);
            // Inside double quotes a backslash takes the next character along, so `\"` does not
            // end the quotation. In single quotes it has no such effect.
            if (quote == '"' && c == '\\' && i + 1 < command.size()) current.push_back(command[++i]);
            else if (c == quote) quote = 0;
            after_gt = false;
            continue;
        }
        const bool was_after_gt = after_gt;
        const bool was_word_start = word_start;
        after_gt = false;
        // A `#` begins a comment only where a word can begin, so `a#b` stays whole. Quoted text
        // leaves this flag alone, and the opening quote has already cleared it.
        word_start = detail::is_space(c) || std::string_view(";&|(").find(c) != std::string_view::npos;
        if (c == '#' && was_word_start) {
            const auto newline = command.find('\n', i);
            // Stops one short of the line feed, so that the next turn sees it and ends the segment
            // or starts the pending here-document bodies.
            i = (newline == std::string_view::npos ? command.size() : newline) - 1;
            word_start = true;
        } else if (c == '<' && command.substr(i, 2) == "<<" && command.substr(i, 3) != "<<<") {
            // Only the two signs are consumed. The delimiter word and the rest of the line stay in
            // the segment, so in `cat <<EOF > out` the redirection to `out` is still read.
            pending_documents.push_back(detail::here_document_at(command, i + 2));
            current.append("<<");
            ++i;
        } else if (c == '\n' && !pending_documents.empty()) {
            // The line holding the operator is closed first, which keeps the segments in text
            // order. A body line contains no line feed, so the inner call cannot reach this branch
            // again and the recursion is one level deep.
            end_segment();
            std::vector<std::string_view> lines;
            i = detail::here_document_lines(command, i + 1, pending_documents, lines);
            pending_documents.clear();
            for (std::string_view line : lines)
                for (std::string& segment : split_segments(line)) segments.push_back(std::move(segment));
        } else if (c == '\n' || c == ';') {
            end_segment();
        } else if ((c == '&' || c == '|') && i + 1 < command.size() && command[i + 1] == c) {
            end_segment();
            ++i;
        } else if (c == '|') {
            // In `>|file` the bar belongs to the redirection: it is dropped and the segment goes
            // on as `>file`. Any other single bar is a pipe and separates two commands.
            if (!was_after_gt) end_segment();
        } else if (c == '&') {
            if (!was_after_gt) {
                // `cmd &>log` is also cut here: `>log` becomes a segment of its own, and its
                // redirection is still found there.
                end_segment();
                continue;
            }
            std::size_t j = i + 1;
            while (j < command.size() && detail::is_space(command[j])) ++j;
            std::size_t k = j;
            while (k < command.size() && !detail::is_space(command[k])) ++k;
            const std::string_view word = command.substr(j, k - j);
            const bool descriptor = word.empty() || word.front() == '-' ||
                                    std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; });
            // Keeping the sign lets `2>&1` yield the target `&1`, which is later ignored. Dropping
            // it turns `>&log` into `>log`, so that the file is reported.
            if (descriptor) current.push_back(c);
        } else if (c == '"' || c == '\'') {
            current.push_back(c);
            quote = c;
        } else if (c == '\\') {
            current.push_back(c);
            // The escaped character is copied without being looked at, so `\;` does not split the
            // command and `\>` does not set after_gt.
            if (i + 1 < command.size()) current.push_back(command[++i]);
        } else {
            current.push_back(c);
            after_gt = c == '>';
        }
    }
    // The last segment is added even when empty, so the result has at least one element.
    segments.push_back(std::move(current));
    return segments;
}

// Cuts a segment into words and redirection signs. `<`, `>` and `>>` become tokens of their own
// even without spaces around them, as in `echo a>b`, which gives `echo`, `a`, `>` and `b`.
std::vector<std::string> tokenize(std::string_view segment) {
    std::vector<std::string> tokens;
    std::string word;
    bool pending = false;
    char quote = 0;
    auto flush = [&] {
        if (pending) tokens.push_back(std::move(word));
        word.clear();
        pending = false;
    };
    // The digits touching a redirection sign are a descriptor, not an argument: `rm a 2>log` must
    // not yield `2`. In `echo 2 >log` the space has already flushed the `2`, so it remains a word.
    auto drop_descriptor = [&] {
        if (pending && !word.empty() && std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; })) {
            word.clear();
            pending = false;
        }
    };
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        if (quote) {
            word.push_back(c);
            if (quote == '"' && c == '\\' && i + 1 < segment.size()) word.push_back(segment[++i]);
            else if (c == quote) quote = 0;
            continue;
        }
        if (detail::is_space(c)) {
            flush();
        } else if (c == '<') {
            drop_descriptor();
            flush();
            tokens.emplace_back("<");
        } else if (c == '>') {
            drop_descriptor();
            flush();
            if (i + 1 < segment.size() && segment[i + 1] == '>') {
                tokens.emplace_back(">>");
                ++i;
            } else {
                tokens.emplace_back(">");
            }
        } else if (c == '\\') {
            if (i + 1 < segment.size()) word.push_back(segment[++i]);
            pending = true;
        } else {
            if (c == '"' || c == '\'') quote = c;
            word.push_back(c);
            pending = true;
        }
    }
    flush();
    return tokens;
}

// Finds the program behind any chain of wrappers. For `sudo -u root nice -n 5 rm x`, the index
// goes from 0 to 3 past `sudo`, then to 6 past `nice`, and `rm` is answered.
CommandIndex command_index(const std::vector<std::string>& tokens) {
    std::size_t i = 0;
    while (i < tokens.size()) {
        const std::string& token = tokens[i];
        if (detail::is_option_like(token)) {
            ++i;
            continue;
        }
        const detail::WrapperRule* rule = detail::wrapper_rule(program_of(token));
        if (!rule) return {true, i};
        ++i;
        while (i < tokens.size() && detail::is_option_like(tokens[i])) {
            const std::string& option = tokens[i++];
            // Only an exact match takes the next word as well. In `nice -n5 rm a` the value is
            // attached, so nothing more is skipped.
            if (std::find(rule->value_options.begin(), rule->value_options.end(), option) != rule->value_options.end())
                ++i;
        }
        // This and the skip above may carry i past the end; the loop conditions then stop the
        // search, and the answer is that no program was found.
        if (rule->takes_operand) ++i;
    }
    return {};
}

std::string program_of(std::string_view token) {
    std::string word = dequote(token);
    // Only the last path component counts, so `/usr/bin/rm` is recognized as `rm`. Leading
    // backslashes are then removed, and a word made only of them gives an empty name.
    const auto slash = word.rfind('/');
    if (slash != std::string::npos) word.erase(0, slash + 1);
    const auto first = word.find_first_not_of('\\');
    return first == std::string::npos ? std::string() : word.substr(first);
}

std::string dequote(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    char quote = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const char c = token[i];
        if (quote == '\'') {
            if (c == quote) quote = 0;
            else out.push_back(c);
        } else if (quote == '"') {
            if (c == quote) quote = 0;
            else if (c == '\\' && i + 1 < token.size() && std::string_view("$`\"\\\n").find(token[i + 1]) != std::string_view::npos)
                out.push_back(token[++i]);
            else out.push_back(c);
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && i + 1 < token.size()) {
            out.push_back(token[++i]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string unquote(std::string_view token) {
    // Removes one matching outer pair and leaves inner quotes and escapes alone, unlike dequote.
    // The size test keeps a single quote character from matching itself.
    if (token.size() > 1 && (token.front() == '\'' || token.front() == '"') && token.back() == token.front())
        return std::string(token.substr(1, token.size() - 2));
    return std::string(token);
}

// Callers test words after removing quotes, so a dollar sign that single quotes made literal
// counts as well: `rm '$x'` is reported as undetermined.
bool has_expansion(std::string_view text) { return text.find_first_of("$`") != std::string_view::npos; }

std::optional<Operands> operands(const std::vector<std::string>& args) {
    Operands out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& raw = args[i];
        // Operands end at the first redirection sign; the word after it is a redirection target,
        // which redirect_targets collects.
        if (raw == "<" || raw == ">" || raw == ">>") break;
        const std::string token = dequote(raw);
        // Returns false only for an expansion, which makes the whole result unknown. An empty
        // value is accepted but leaves any earlier directory in place.
        auto set_target = [&](const std::string& value) {
            if (has_expansion(value)) return false;
            if (!value.empty()) out.target_dir = value;
            return true;
        };
        // The three spellings of the target directory must be tested before the general option
        // branch, which would otherwise discard them along with the directory they name.
        if (token == "-t" || token == "--target-directory") {
            if (i + 1 < args.size() && !set_target(dequote(args[i + 1]))) return std::nullopt;
            ++i;
        } else if (token.starts_with("--target-directory=")) {
            if (!set_target(token.substr(19))) return std::nullopt;
        } else if (token.starts_with("-t") && token.size() > 2) {
            if (!set_target(token.substr(2))) return std::nullopt;
        } else if (token.starts_with("-")) {
            continue;
        } else {
            if (has_expansion(token)) return std::nullopt;
            if (!token.empty()) out.operands.push_back(token);
        }
    }
    return out;
}

std::optional<std::vector<std::string>> redirect_targets(std::string_view command) {
    std::vector<std::string> targets;
    for (const std::string& segment : split_segments(detail::join_continuations(command))) {
        const std::vector<std::string> tokens = tokenize(quorvel::text::trim_ascii(segment));
        if (tokens.empty()) continue;
        std::size_t start = 0;
        if (auto index = command_index(tokens); index.found) {
            const std::string program = unquote(tokens[index.index]);
            // Between these brackets `>` compares values and does not redirect. In `[[ a > b ]] >
            // log` reading starts after `]]`, so only `log` is a target. Without a closing word in
            // the segment, the whole segment is passed over.
            const std::string_view closing = program == "[[" ? "]]" : program == "((" ? "))" : "";
            if (!closing.empty()) {
                std::size_t j = index.index + 1;
                while (j < tokens.size() && unquote(tokens[j]) != closing) ++j;
                if (j == tokens.size()) continue;
                start = j + 1;
            }
        }
        for (std::size_t i = start; i < tokens.size(); ++i) {
            if ((tokens[i] == ">" || tokens[i] == ">>") && i + 1 < tokens.size()) {
                std::string target = dequote(tokens[++i]);
                // One unreadable target makes the whole list unreliable, so the targets already
                // found are given up too.
                if (has_expansion(target)) return std::nullopt;
                if (!target.empty() && !detail::is_harmless_target(target)) targets.push_back(std::move(target));
            }
        }
    }
    return targets;
}

WriteTargets write_targets(std::string_view command) {
    const std::string joined = detail::join_continuations(command);
    if (joined.empty()) return {};
    detail::Notes notes;
    // Redirections are gathered in a separate pass because they can follow any program, including
    // those note_file_command does not know.
    if (auto redirects = redirect_targets(joined); !redirects) {
        notes.unknown();
    } else {
        for (std::string& target : *redirects) notes.add(std::move(target));
    }
    bool changed_dir = false;
    for (const std::string& segment : split_segments(joined)) {
        const std::vector<std::string> tokens = tokenize(quorvel::text::trim_ascii(segment));
        const CommandIndex index = command_index(tokens);
        if (!index.found) continue;
        const std::string program = program_of(tokens[index.index]);
        if (program == "cd") {
            // Only the fact that a `cd` occurs is kept, not its place or destination, so a
            // relative target written before it is affected as well.
            changed_dir = true;
            continue;
        }
        const std::vector<std::string> args(tokens.begin() + static_cast<std::ptrdiff_t>(index.index) + 1, tokens.end());
        detail::note_file_command(program, args, notes);
    }
    // `cd build && rm a` is undetermined, since `a` can no longer be tied to the starting
    // directory, while `cd build && rm /tmp/a` still gives its path. Redirection targets are
    // checked here too.
    if (changed_dir && std::any_of(notes.targets.begin(), notes.targets.end(),
                                   [](const std::string& t) { return detail::is_relative_target(unquote(t)); }))
        return {WriteTargets::Kind::Undetermined, {}};
    if (!notes.writes) return {};
    // An unknown outweighs the paths that were read: `rm a $b` and `rm a; rm $b` both give
    // Undetermined with an empty list, so a caller cannot mistake a partial list for a full one.
    if (notes.undeterminable || notes.targets.empty()) return {WriteTargets::Kind::Undetermined, {}};
    return {WriteTargets::Kind::Paths, std::move(notes.targets)};
}

bool any_protected(const std::vector<std::string>& targets, const std::optional<std::filesystem::path>& base,
                   const std::filesystem::path& user_data_dir) {
    for (const std::string& target : targets) {
        // Without a base the target is used just as written, so a relative one is not tied to any
        // folder before the check.
        const std::filesystem::path path = base ? tools::resolve_tool_path(target, *base) : std::filesystem::path(target);
        if (permission_rules::is_protected_path(user_data_dir, path)) return true;
    }
    return false;
}

}  // namespace quorvel::capabilities::shell::bash_workspace_gate
