// The texts of the conversation change notices.
#include "coding/runtime/conversation_notices.hpp"

#include <vector>

#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::runtime {

namespace conversation_notices_detail {

// Builds the reminder texts by reducing each configuration to a plain value of this type and
// comparing the two field by field. Each difference adds one sentence, and the sentences are
// joined into a single reminder, so one reconfiguration gives at most one notice. Nothing here
// touches runtime state; the functions depend only on their arguments.
struct ModelSide {
    std::string provider;
    std::string model;
    std::optional<std::string> effort;
    bool accepts_effort = false;
    std::optional<bool> thinking;  // none: the model's default
};

// Without a model the side keeps its defaults, so two configurations that both lack one compare
// equal and give no notice.
ModelSide model_side(const RuntimeConfig& config) {
    ModelSide side;
    if (const auto& model = config.settings.model) {
        side.provider = model->provider;
        side.model = model->model;
        side.effort = model->reasoning_effort;
        side.accepts_effort = !model->effort_levels().empty();
        side.thinking = model->thinking_enabled;
    }
    return side;
}

// The provider is named only when it changed: `a` to `b` within one provider stays short, while a
// move between providers names both, which also tells apart equal model names.
std::string model_label(const ModelSide& side, bool same_provider) {
    if (same_provider) return "`" + side.model + "`";
    return "`" + side.model + "` (provider " + side.provider + ")";
}

std::string effort_word(const std::optional<std::string>& effort) { return effort ? *effort : "the default"; }

std::string thinking_sentence(const std::optional<bool>& thinking) {
    if (!thinking) return "Extended thinking was set back to the model's default.";
    return *thinking ? "Extended thinking was turned on." : "Extended thinking was turned off.";
}

}  // namespace conversation_notices_detail

std::string system_reminder(std::string_view text) {
    return "<system-reminder>" + std::string(text) + "</system-reminder>";
}

// Compares model, effort and thinking independently, so a switch that changes all three yields
// three sentences in that order.
std::optional<std::string> model_change_notice(const RuntimeConfig& before, const RuntimeConfig& after) {
    namespace d = conversation_notices_detail;
    const d::ModelSide old_side = d::model_side(before);
    const d::ModelSide new_side = d::model_side(after);
    std::vector<std::string> sentences;
    if (old_side.provider != new_side.provider || old_side.model != new_side.model) {
        const bool same_provider = old_side.provider == new_side.provider;
        const std::string from = d::model_label(old_side, same_provider);
        const std::string to = d::model_label(new_side, same_provider);
        sentences.push_back("The model for this conversation was switched from " + from + " to " + to +
                            ". The replies above this point were written by " + from + "; from here on you are " +
                            to + ".");
    }
    // A change of effort is left out when the new model has no effort levels, since the setting
    // means nothing to it. With levels, going from "high" to unset reads "from high to the
    // default".
    if (old_side.effort != new_side.effort && new_side.accepts_effort) {
        sentences.push_back("The reasoning effort was changed from " + d::effort_word(old_side.effort) + " to " +
                            d::effort_word(new_side.effort) + ".");
    }
    // Unset and off are different values here, so going from the model's default to an explicit
    // off is announced too.
    if (old_side.thinking != new_side.thinking) sentences.push_back(d::thinking_sentence(new_side.thinking));
    if (sentences.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& sentence : sentences) {
        // The space goes in only before the second and later sentences, so the reminder has none
        // at either end.
        if (!joined.empty()) joined += ' ';
        joined += sentence;
    }
    return system_reminder(joined);
}

// Says outright that files were left alone, because the shortened conversation no longer shows the
// turns that changed them.
std::string rewind_notice() {
    return system_reminder(
        "The person rewound this conversation to before one of their earlier messages; the turns after it are gone "
        "from the conversation. Changes those turns made to files were NOT reverted and are still on disk.");
}

}  // namespace quorvel::coding::runtime
