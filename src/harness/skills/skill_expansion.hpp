// Expanding skills a person names into the input of their next turn: `/skills alpha beta fix it`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "capabilities/skills/expand_skill.hpp"
#include "harness/skills/skill_registry.hpp"
#include "kernel/message.hpp"

namespace quorvel::harness {
class Agent;
}

namespace quorvel::harness::skills {

// One input item marked as explicitly invoked skills.
struct SkillInput {
    std::string echo;    // the command line as the person gave it: "/skills alpha fix it"
    std::string body;    // the rendered skills, separated by "\n\n---\n\n"
    std::string names;   // the rendered skills' names joined with " · "
    std::string status;  // "按 `/alpha` · `/beta` 开始"
    std::vector<kernel::ImageContent> images;
};

// How skills are rendered for the agent that gets them.
struct RenderFor {
    std::string session_id;
    capabilities::skills::SkillCommandRunner run;  // empty: embedded commands stay as written
};

// "`/name`": how the status line names a skill's command.
std::string command_form(std::string_view name);
// "/{label} {arguments}", or "/{label}" when there are no arguments.
std::string echo_line(std::string_view label, std::string_view arguments);
// The usage error of a command whose skill needs an argument (message 355, the label twice).
std::string argument_required_text(std::string_view label);
// "`{name}` 展开之后是空的".
std::string blank_expansion_text(std::string_view name);

// The body the registry holds now for the skill or command file at the skill's path; an error
// when it is no longer loaded.
Result<std::string> load_skill_text(const SkillRegistry& registry, const Skill& skill);

// The skill's text with `arguments` put in, its embedded commands run when `render` has a runner.
async::Task<std::string> render_skill(Skill skill, std::string arguments, RenderFor render);

// Reads skill names from the start of `arguments` (a repeated name counts once; the first word
// that names no user-invocable skill ends them), renders each skill with the rest of the text as
// its arguments, and builds the input record. Errors are texts for the person. The registry must
// outlive the operation.
async::Task<Result<SkillInput>> expand_skill_arguments(const SkillRegistry& registry, RenderFor render,
                                                       std::string arguments);

// Queues the record as the agent's next input: the skills' text as explicitly invoked skill
// context, and the echo line as the person's message, taken by one step.
void submit_skill_input(Agent& agent, SkillInput input);

}  // namespace quorvel::harness::skills
