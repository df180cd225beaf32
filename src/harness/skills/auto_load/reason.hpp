// Why the automatic skill selection loaded a skill or passed a step on unchanged.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::harness::skills::auto_load {

enum class Reason : std::uint8_t {
    ExplicitSkill,
    PromptBudget,
    UserOptOut,
    SimpleTask,
    NoConfidentMatch,
    NoEligibleSkill,
    AmbiguousSkills,
    DynamicShell,
    ArgumentsRequired,
    BodyBudget,
    ContextBudget,
    AlreadyLoaded,
    DebuggingTask,
};

// The fixed code written to the log ("explicit_skill", "prompt_budget", ...); never shown to the model.
std::string_view reason_code(Reason reason);

}  // namespace quorvel::harness::skills::auto_load
