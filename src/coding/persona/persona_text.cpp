// Joining the persona's sections and filling in its names.
#include "coding/persona/persona_text.hpp"

#include <initializer_list>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "coding/persona/persona_sections.hpp"

namespace quorvel::coding::persona {

namespace persona_text_detail {

// Turns the fixed sections and the inputs into one prompt, then applies the person's overrides.
// build_persona_text asks model_family_sections which extra sections the model needs, passes each
// section through fill_placeholders, and joins the results in a fixed order. final_persona_text
// runs afterwards on the finished text. The functions share no state, so equal inputs give equal
// text.
struct Placeholder {
    std::string_view name;
    std::string_view value;
};

// One pass from left to right, so a value that holds a placeholder's name stays as it is.
std::string fill_placeholders(std::string_view section, std::initializer_list<Placeholder> placeholders) {
    std::string out;
    std::size_t at = 0;
    while (at < section.size()) {
        const Placeholder* found = nullptr;
        if (section[at] == '{') {
            for (const Placeholder& p : placeholders) {
                // The closing brace is part of each name, so no name is a prefix of another and at
                // most one matches, whatever the order of the list.
                if (section.substr(at).starts_with(p.name)) found = &p;
            }
        }
        if (found) {
            out += found->value;
            at += found->name.size();
        } else {
            // A brace that starts no known name is copied like any other character, so a
            // misspelled placeholder shows up unchanged in the prompt.
            out += section[at++];
        }
    }
    return out;
}

}  // namespace persona_text_detail

ModelFamilySections model_family_sections(std::string_view model) {
    const std::string name = text::ascii_lower(model);
    const auto contains = [&name](std::string_view part) { return name.find(part) != std::string::npos; };
    ModelFamilySections out;
    // The name is matched by parts, so a prefix or version around the family name doesn't matter;
    // an empty name matches nothing and gets neither section.
    out.tool_discipline = contains("glm") || contains("deepseek") || contains("qwen") || contains("longcat");
    out.execution_discipline = contains("deepseek") || contains("qwen");
    return out;
}

std::string build_persona_text(const PersonaInputs& inputs) {
    const ModelFamilySections family = model_family_sections(inputs.model);
    // Only the fixed texts are scanned: a model name, directory name or note that holds a
    // placeholder's name is inserted as written.
    const auto with_values = [&inputs](std::string_view section) {
        return persona_text_detail::fill_placeholders(section, {{"{provider}", inputs.provider},
                                                                {"{model}", inputs.model},
                                                                {"{commit_address}", build::kCommitTrailerAddress},
                                                                {"{home_dir}", inputs.home_dir_name},
                                                                {"{project_dir}", inputs.project_dir_name},
                                                                {"{product}", inputs.product}});
    };

    std::string out = with_values(sections::kOpening);
    out += "\n\n";
    out += with_values(sections::kPrecedence);
    out += "\n\n";
    out += with_values(sections::kContentSafety);
    out += "\n\n";
    out += with_values(sections::kWorkingRules);
    // The heading is written here because two sections share it.
    out += "\n\n## GIT COMMITS:\n";
    out += with_values(sections::kCommitLanguage);
    out += '\n';
    out += with_values(sections::kCommitTrailer);
    out += "\n\n";
    out += with_values(sections::kPlatform);
    if (family.tool_discipline) {
        out += "\n\n";
        out += with_values(sections::kToolDiscipline);
    }
    if (family.execution_discipline) {
        out += "\n\n";
        out += with_values(sections::kExecutionDiscipline);
    }
    out += '\n';
    out += with_values(sections::kUserCommunication);
    if (inputs.memory_tool) {
        out += "\n\n";
        out += with_values(sections::kMemory);
    }
    out += '\n';
    out += with_values(sections::kSkills);
    if (inputs.offline) {
        out += "\n\n";
        out += with_values(sections::kOffline);
        // The note is used only inside the offline branch; without offline it is ignored.
        if (inputs.offline_note) {
            out += "\nThis environment provides: ";
            out += *inputs.offline_note;
        }
    }

    return out;
}

std::string final_persona_text(const runtime::PersonaConfig& config, std::string built) {
    // Presence is tested, not length, so an override that is set but empty still displaces the
    // built text. Both overrides drop every built section, including the safety rules and the
    // commit trailer.
    std::string out = config.prompt_overrides.replace ? *config.prompt_overrides.replace
                      : config.system_prompt         ? *config.system_prompt
                                                     : std::move(built);
    // Applies to whichever text was chosen above, so an appended text also follows a full
    // replacement.
    if (config.prompt_overrides.append) {
        out += "\n\n";
        out += *config.prompt_overrides.append;
    }
    return out;
}

}  // namespace quorvel::coding::persona
