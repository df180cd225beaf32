// Model and effort labels for the runtime's switch notices.
#include "coding/runtime/runtime_labels.hpp"

namespace quorvel::coding::runtime {

// Builds the pieces of a switch notice from its arguments alone; the two provider names are only
// compared, and the one printed is read from `entry`.
std::string model_label(std::string_view old_provider, std::string_view new_provider,
                        const config::ResolvedModel& entry) {
    std::string label = "`" + entry.model + "`";
    if (old_provider != new_provider) label += " (provider `" + entry.provider + "`)";
    return label;
}

std::string effort_label(std::optional<kernel::ReasoningEffort> effort) {
    return effort ? std::string(kernel::effort_word(*effort)) : std::string(kDefaultEffortLabel);
}

// When disabled, the model is not asked at all and the list is empty.
std::vector<std::string> effort_levels(bool enabled, const config::ResolvedModel& model) {
    return enabled ? model.effort_levels() : std::vector<std::string>{};
}

}  // namespace quorvel::coding::runtime
