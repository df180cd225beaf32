// Running a skill as its own slash command.
#include "harness/skills/skill_command.hpp"

#include "base/text.hpp"
#include "harness/agent.hpp"
#include "harness/skills/registry_command.hpp"
#include "harness/skills/skill_expansion.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::harness::skills {

namespace skill_command_detail {

// Turns one skill into a slash command that feeds the skill's text to an agent. A run checks the
// argument, fetches the body the registry holds now, renders it and queues the result as the
// agent's next input. The handle kept from registration supplies the description, path and
// argument rule, while the body is looked up on each run, so a changed body takes effect without a
// new command. Nothing is queued until the rendered text has proved not to be blank.
class SkillCommand final : public RegistryCommand {
public:
    SkillCommand(SharedSkillRegistry registry, SkillHandle skill, std::string name, SkillCommandKind kind,
                 capabilities::skills::SkillCommandRunner runner)
        : RegistryCommand(std::move(registry)), skill_(std::move(skill)), name_(std::move(name)), kind_(kind),
          runner_(std::move(runner)) {}

    HarnessCommandSpec spec() const override {
        using i18n::TextMsgId;
        HarnessCommandSpec spec;
        spec.name = name_;
        spec.description = skill_->description;
        const TextMsgId hint = kind_ == SkillCommandKind::Skill ? TextMsgId::WhatToTellIt : TextMsgId::CommandArguments;
        spec.usage = i18n::tr_text(i18n::TextMsg(hint)).into_string();
        spec.skill_flag = true;
        spec.argument_mode = skill_->args == SkillArgs::Required ? 0 : 1;
        return spec;
    }

    bool yields_to_others() const override { return true; }

    async::Task<CommandResult> run(AgentRef agent, std::string input) override {
        const std::string argument(quorvel::text::trim(input));
        // The input is already trimmed, so white space alone counts as a missing argument.
        if (skill_->args == SkillArgs::Required && argument.empty())
            co_return Error(ErrorKind::invalid_data, argument_required_text(name_));
        Result<std::string> body = load_skill_text(*registry_, *skill_);
        if (!body) co_return std::move(body).error();
        if (!agent) co_return Error(ErrorKind::not_found, "no agent to give the skill to");

        // The fetched body goes into a copy, which leaves the skill behind the handle unchanged.
        Skill current = *skill_;
        current.body = std::move(*body);
        // The argument is passed by value, so it is still here for the echo line after the wait.
        auto rendering = render_skill(std::move(current), argument, RenderFor{agent->session()->id(), runner_});
        std::string expanded = co_await std::move(rendering);
        if (quorvel::text::is_blank(expanded)) co_return Error(ErrorKind::invalid_data, blank_expansion_text(name_));

        SkillInput delivered;
        delivered.echo = echo_line(name_, argument);
        // For command file "fix" run with "the test", the text starts with the line "[command]
        // /fix the test"; a skill's text goes out bare.
        delivered.body =
            kind_ == SkillCommandKind::CommandFile ? "[command] " + delivered.echo + "\n" + expanded : expanded;
        delivered.names = skill_->name;
        submit_skill_input(*agent, std::move(delivered));
        // The reply is built here because this path leaves the record's status empty.
        co_return "按 `" + name_ + "` 开始";
    }

private:
    SkillHandle skill_;
    std::string name_;
    SkillCommandKind kind_;
    capabilities::skills::SkillCommandRunner runner_;
};

}  // namespace skill_command_detail

CommandHandle skill_command(SharedSkillRegistry registry, SkillHandle skill, std::string name, SkillCommandKind kind,
                            capabilities::skills::SkillCommandRunner runner) {
    return std::make_shared<skill_command_detail::SkillCommand>(std::move(registry), std::move(skill), std::move(name),
                                                                kind, std::move(runner));
}

}  // namespace quorvel::harness::skills
