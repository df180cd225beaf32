// A skill's body made ready for the model.
#include "capabilities/skills/expand_skill.hpp"

#include <cctype>

#include "base/text.hpp"

namespace quorvel::capabilities::skills {

namespace expansion {

// Turns a skill's body into the text given to the model, in a fixed order. The session id and
// skill folder go in first, so an embedded command already holds their values. The body is then
// either kept whole or cut at its command spans, where each command goes through the supplied
// runner and the pieces are joined around the outputs. Arguments are substituted last, over the
// joined text, so a command reaches the runner with its argument forms still as written. Both ways
// of expanding end in finish, which may also append the arguments.
constexpr std::string_view kSessionVar = "${CLAUDE_SESSION_ID}";
constexpr std::string_view kDirVar = "${CLAUDE_SKILL_DIR}";
constexpr std::string_view kArguments = "$ARGUMENTS";

// The body cut at its !`command` spans: literal pieces around the commands (one more piece than
// commands). An opening "!`" without a closing "`" stays literal.
struct SplitBody {
    std::vector<std::string> pieces;
    std::vector<std::string> commands;
};

std::string with_session_and_dir(std::string_view body, const Skill& skill, std::string_view session_id) {
    std::string out = text::replace_all(std::string(body), kSessionVar, session_id);
    return text::replace_all(std::move(out), kDirVar, skill.dir.string());
}

// For "a !`ls` b" the pieces are "a " and " b", and the one command is "ls".
SplitBody split_commands(std::string_view text) {
    SplitBody split;
    std::string piece;
    std::size_t at = 0;
    while (true) {
        const std::size_t open = text.find("!`", at);
        // With no opening mark, close becomes npos as well, so the single test below ends the loop
        // in both cases.
        const std::size_t close = open == std::string_view::npos ? open : text.find('`', open + 2);
        if (close == std::string_view::npos) break;
        piece.append(text.substr(at, open - at));
        split.pieces.push_back(std::move(piece));
        // A moved-from string has unspecified content, so it is emptied before the next piece is
        // built.
        piece.clear();
        split.commands.emplace_back(text.substr(open + 2, close - open - 2));
        at = close + 1;
    }
    // This runs even when nothing is left, which keeps pieces one longer than commands and never
    // empty.
    piece.append(text.substr(at));
    split.pieces.push_back(std::move(piece));
    return split;
}

// The words are views into args, which must outlive them. Only white space separates words; quotes
// do not group them.
std::vector<std::string_view> words_of(std::string_view args) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < args.size()) {
        while (at < args.size() && std::isspace(static_cast<unsigned char>(args[at]))) ++at;
        std::size_t end = at;
        while (end < args.size() && !std::isspace(static_cast<unsigned char>(args[end]))) ++end;
        if (end > at) words.push_back(args.substr(at, end - at));
        at = end;
    }
    return words;
}

std::size_t digits_at(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    return end - at;
}

// The word at a decimal index, or none when the index names no word.
const std::string_view* word_at(const std::vector<std::string_view>& words, std::string_view digits) {
    // Nine digits give at most 999,999,999, which fits even a 32-bit size_t, so the sum below
    // cannot overflow.
    if (digits.size() > 9) return nullptr;
    std::size_t index = 0;
    for (char d : digits) index = index * 10 + static_cast<std::size_t>(d - '0');
    return index < words.size() ? &words[index] : nullptr;
}

// One left-to-right pass over the argument forms; forms that name no word stay as written.
std::string substitute_arguments(std::string_view text, std::string_view arguments, const Skill& skill,
                                 std::string_view session_id) {
    // Indexes count from zero: with arguments "a b", "$0" gives "a" and "$ARGUMENTS[1]" gives "b".
    // Inserted text is not scanned again, so an argument that itself holds "$0" stays as typed.
    const std::vector<std::string_view> words = words_of(arguments);
    const std::string dir = skill.dir.string();
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::string_view rest = text.substr(at);
        if (rest.front() != '$') {
            out.push_back(rest.front());
            ++at;
            continue;
        }
        if (rest.starts_with(kArguments) && rest.size() > kArguments.size() && rest[kArguments.size()] == '[') {
            const std::size_t n = digits_at(rest, kArguments.size() + 1);
            // For "$ARGUMENTS[12]" n is 2 and close is 13, the offset of the bracket, so a match
            // moves on by 14.
            const std::size_t close = kArguments.size() + 1 + n;
            if (n > 0 && close < rest.size() && rest[close] == ']') {
                if (const std::string_view* word = word_at(words, rest.substr(kArguments.size() + 1, n))) {
                    out.append(*word);
                    at += close + 1;
                    continue;
                }
            }
        }
        // The body's own variables were replaced before this pass; this branch and the next handle
        // ones that arrive later, such as in command output.
        if (rest.starts_with(kSessionVar)) {
            out.append(session_id);
            at += kSessionVar.size();
        } else if (rest.starts_with(kDirVar)) {
            out.append(dir);
            at += kDirVar.size();
        } else if (rest.starts_with(kArguments) && !(rest.size() > kArguments.size() && rest[kArguments.size()] == '[')) {
            out.append(arguments);
            at += kArguments.size();
        } else if (const std::size_t n = digits_at(rest, 1); n > 0) {
            const std::string_view* word = word_at(words, rest.substr(1, n));
            out.append(word ? *word : rest.substr(0, n + 1));
            at += n + 1;
        } else {
            // An indexed form that names no word ends here: only its "$" is copied, and later
            // turns copy the rest as plain characters.
            out.push_back('$');
            ++at;
        }
    }
    return out;
}

std::string finish(const Skill& skill, std::string_view expanded_commands, std::string_view arguments,
                   std::string_view session_id) {
    std::string out = substitute_arguments(expanded_commands, arguments, skill, session_id);
    // The test reads the raw body, so command output that mentions $ARGUMENTS does not count. A
    // body that uses only "$0" still gets the arguments appended.
    if (skill.body.find(kArguments) == std::string::npos && !text::is_blank(arguments)) {
        out = std::string(text::trim_end(out));
        out.append("\n\nARGUMENTS: ").append(arguments);
    }
    return out;
}

}  // namespace expansion

std::vector<std::string> embedded_commands(const Skill& skill) {
    return expansion::split_commands(expansion::with_session_and_dir(skill.body, skill, "")).commands;
}

std::string expand_skill(const Skill& skill, std::string_view arguments, std::string_view session_id) {
    return expansion::finish(skill, expansion::with_session_and_dir(skill.body, skill, session_id), arguments,
                             session_id);
}

async::Task<std::string> expand_skill_with_commands(SkillHandle skill, std::string arguments, std::string session_id,
                                                    SkillCommandRunner run) {
    // The parameters are held by value because the coroutine still needs them after it has been
    // suspended.
    expansion::SplitBody split =
        expansion::split_commands(expansion::with_session_and_dir(skill->body, *skill, session_id));
    std::string joined = std::move(split.pieces.front());
    for (std::size_t i = 0; i < split.commands.size(); ++i) {
        // Commands run one at a time in body order; the next starts only when this output has
        // arrived.
        std::string output = co_await run(std::move(split.commands[i]));
        joined.append(output).append(split.pieces[i + 1]);
    }
    co_return expansion::finish(*skill, joined, arguments, session_id);
}

std::optional<std::string> skill_location_reminder(const Skill& skill) {
    if (skill.file.filename() != "SKILL.md") return std::nullopt;
    std::string dir = skill.dir.string();
    for (char& c : dir)
        if (c == '\\') c = '/';
    return "<system-reminder>\nThis skill is installed at: " + dir +
           "\nAny files it references (e.g. `scripts/…`, `references/…`, templates) live UNDER that directory, NOT "
           "the current working directory. Resolve every relative path in this skill against the skill directory "
           "above — for a bundled script, run it by its absolute path under that directory. Do not search the "
           "project / working directory for these files.\n</system-reminder>";
}

}  // namespace quorvel::capabilities::skills
