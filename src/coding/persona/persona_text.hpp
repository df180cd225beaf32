// The coding persona's system-prompt text: built from its fixed sections and the values it names,
// then replaced or extended by the person's overrides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "coding/runtime/persona_config.hpp"

namespace quorvel::coding::persona {

struct PersonaInputs {
    std::string model;  // may be empty
    std::string product = "Quorvel";
    std::string provider = "Verrow";
    std::string home_dir_name = ".quorvel";
    std::string project_dir_name = ".quorvel";
    bool memory_tool = false;  // an enabled `memory` tool is in the catalog
    bool offline = false;
    std::optional<std::string> offline_note;
};

// Sections some model families need, chosen by substrings of the ASCII-lowered model name.
struct ModelFamilySections {
    bool tool_discipline = false;
    bool execution_discipline = false;
    bool operator==(const ModelFamilySections&) const = default;
};
ModelFamilySections model_family_sections(std::string_view model);

// The built persona, no line break at its end.
std::string build_persona_text(const PersonaInputs& inputs);

// `prompt_overrides.replace`, else `system_prompt`, else `built`, each used as written; then
// `prompt_overrides.append` after a blank line.
std::string final_persona_text(const runtime::PersonaConfig& config, std::string built);

}  // namespace quorvel::coding::persona
