// Expanding named skills into a turn's input.
#include "harness/skills/skill_expansion.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "harness/agent.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::harness::skills {

namespace expansion_detail {

// Expands named skills into one input record and queues such records for an agent.
// expand_skill_arguments reads leading words as skill names, takes the remaining text as arguments
// for each, loads the bodies, renders them one after another and joins the results. All bodies are
// loaded before the first render, so a missing argument or an unloaded skill fails the call before
// any embedded command has run. Loading, rendering and the small text builders also work alone for
// a single skill.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The next white-space separated word of `text`, which is advanced past it.
std::string_view next_word(std::string_view& text) {
    // Leading space goes first, so an empty word means the text is used up. From "alpha fix" this
    // returns "alpha" and leaves " fix".
    text = quorvel::text::trim_start(text);
    std::size_t end = 0;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        // The test looks at the output and not at the position, so empty parts at the front bring
        // no separator with them.
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

}  // namespace expansion_detail

std::string command_form(std::string_view name) { return "`/" + std::string(name) + "`"; }

std::string echo_line(std::string_view label, std::string_view arguments) {
    std::string line = "/" + std::string(label);
    if (!arguments.empty()) line += " " + std::string(arguments);
    return line;
}

std::string argument_required_text(std::string_view label) {
    return i18n::tr_text(i18n::TextMsg(i18n::TextMsgId::RequiresAnArgumentUsage, {label})).into_string();
}

std::string blank_expansion_text(std::string_view name) { return "`" + std::string(name) + "` 展开之后是空的"; }

// Name and path must both match. When the name now leads to a skill at another path, the command
// files are still searched before the error is returned.
Result<std::string> load_skill_text(const SkillRegistry& registry, const Skill& skill) {
    // A skill and a command file may share a name; the file tells them apart.
    if (SkillHandle current = registry.find_skill(skill.name); current && current->file == skill.file)
        return current->body;
    for (const SkillHandle& command : registry::command_files(registry))
        if (command->name == skill.name && command->file == skill.file) return command->body;
    return Error(ErrorKind::not_found, "skill `" + skill.name + "` is no longer loaded");
}

async::Task<std::string> render_skill(Skill skill, std::string arguments, RenderFor render) {
    // Without a runner, or with no embedded command in the body, plain expansion is enough and the
    // task ends without waiting on another.
    if (!render.run || capabilities::skills::embedded_commands(skill).empty())
        co_return capabilities::skills::expand_skill(skill, arguments, render.session_id);
    // The skill moves into shared ownership and the strings are moved along with it, so none of
    // these parameters may be read below this point.
    auto handle = std::make_shared<const Skill>(std::move(skill));
    auto expanding = capabilities::skills::expand_skill_with_commands(std::move(handle), std::move(arguments),
                                                                      std::move(render.session_id),
                                                                      std::move(render.run));
    co_return co_await std::move(expanding);
}

async::Task<Result<SkillInput>> expand_skill_arguments(const SkillRegistry& registry, RenderFor render,
                                                       std::string arguments) {
    using expansion_detail::next_word;
    // `rest` and the words cut from it are views into `arguments`, which the coroutine owns; that
    // string must not be changed or moved while they are in use.
    std::string_view rest = quorvel::text::trim(arguments);
    std::vector<SkillHandle> chosen;
    std::string_view first_word;
    for (;;) {
        // The word is read through a copy, and `rest` moves on only once the word is accepted.
        // With skills alpha and beta, "alpha beta fix it" leaves " fix it", so the word that ended
        // the names stays in the argument text.
        std::string_view after = rest;
        const std::string_view word = next_word(after);
        if (word.empty()) break;
        if (first_word.empty()) first_word = word;
        SkillHandle skill = registry::resolve(registry, word);
        if (!skill || !skill->user_invocable) break;
        const bool seen = std::any_of(chosen.begin(), chosen.end(),
                                      [&](const SkillHandle& s) { return s->name == skill->name; });
        // A repeated skill is not added again, but its word is still consumed: "alpha alpha fix"
        // gives one skill with the argument "fix".
        if (!seen) chosen.push_back(std::move(skill));
        rest = after;
    }
    if (first_word.empty()) co_return Error(ErrorKind::invalid_data, "没说要用哪个 skill");
    // This also covers a first word whose skill exists but is not user-invocable.
    if (chosen.empty()) co_return Error(ErrorKind::not_found, "没有叫 `" + std::string(first_word) + "` 的 skill");
    const std::string skill_arguments(quorvel::text::trim(rest));

    std::vector<std::string> names;
    for (const SkillHandle& skill : chosen) names.push_back(skill->name);
    const std::string label = "skills " + expansion_detail::joined(names, " ");

    std::vector<Skill> loaded;
    for (const SkillHandle& skill : chosen) {
        // One skill that needs an argument fails the whole request, even if the others could run
        // without one.
        if (skill->args == SkillArgs::Required && skill_arguments.empty())
            co_return Error(ErrorKind::invalid_data, argument_required_text(label));
        Result<std::string> text = load_skill_text(registry, *skill);
        if (!text) co_return std::move(text).error();
        Skill current = *skill;
        current.body = std::move(*text);
        loaded.push_back(std::move(current));
    }

    std::vector<std::string> bodies;
    std::vector<std::string> rendered_names;
    std::vector<std::string> forms;
    for (const Skill& skill : loaded) {
        // Skill, arguments and render settings are passed as copies, because the next skill needs
        // the same arguments and settings and the name is read again below.
        auto rendering = render_skill(skill, skill_arguments, render);
        std::string body = co_await std::move(rendering);
        // A blank result is left out of the names and the status too, but not out of the label. If
        // only beta renders, the echo still reads "/skills alpha beta".
        if (quorvel::text::is_blank(body)) continue;
        bodies.push_back(std::move(body));
        rendered_names.push_back(skill.name);
        forms.push_back(command_form(skill.name));
    }
    if (bodies.empty()) co_return Error(ErrorKind::invalid_data, "展开之后是空的");

    SkillInput input;
    input.echo = echo_line(label, skill_arguments);
    input.body = expansion_detail::joined(bodies, "\n\n---\n\n");
    input.names = expansion_detail::joined(rendered_names, " · ");
    input.status = "按 " + expansion_detail::joined(forms, " · ") + " 开始";
    co_return input;
}

// Consumes the record without using its status, so a caller that wants to show the status has to
// copy it out beforehand.
void submit_skill_input(Agent& agent, SkillInput input) {
    InboxMessage message{std::move(input.echo), std::move(input.images), {}, {}, FromPerson{}};
    agent::queue_with_context(agent, Delivery{std::move(input.body), kernel::session::InjectionOrigin::skill(input.names)},
                              std::move(message));
}

}  // namespace quorvel::harness::skills
