// What the coding agent works with, for front ends: the persona and where it comes from, the
// system prompt's fragments, skills, instruction files and how full the context window is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/session/instructions.hpp"
#include "capabilities/skills/skill.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "harness/prompts.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

struct ContextReportAnswer {
    // Asked for with the harness view only.
    std::optional<std::string> persona_text;
    std::optional<std::string> persona_source;  // "host", "explicit", "config" or "builtin"
    std::optional<bool> appended;
    std::optional<std::vector<harness::PromptFragment>> prompt_fragments;

    std::filesystem::path working_dir;
    std::optional<std::string> session_id;
    std::vector<capabilities::skills::SkillHandle> skills;
    std::vector<std::filesystem::path> skill_dirs;
    std::vector<capabilities::skills::SkillDiagnostic> skill_diagnostics;
    std::vector<capabilities::session::context::InstructionFile> instruction_files;
    std::uint32_t context_window = 0;
    std::uint32_t context_used = 0;  // 0 before any request was measured
    float fill = 0;                  // used / window; 0 for a window of 0
};

// Where the persona row's text comes from: "host" without a configuration of its own, then
// "explicit" (`replace`), "config" (`system_prompt`) or "builtin"; none when the configuration
// does not decode. The second value is whether `append` is set.
std::optional<std::pair<std::string, bool>> persona_source_of(const plexus::RowEntry& entry);

// `Unavailable` without parts, `Busy` for a stale generation; reads only.
void answer_context_report(RuntimeState& state, command::ContextReport& request);

}  // namespace quorvel::coding::runtime
