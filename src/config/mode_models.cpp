// Mode models: binding checks, edits of the [modes] table and the model choice list.
#include "config/mode_models.hpp"

#include <algorithm>

#include "config/credentials.hpp"
#include "config/env_text.hpp"
#include "config/read.hpp"
#include "config/settings.hpp"

namespace quorvel::config {

// Checks and edits the model and reasoning effort bound to the plan and build modes. An edit is
// made on a copy of the document, read back strictly and then checked as a binding against the
// resolved model; the caller's document is replaced only once all of that has succeeded. The
// binding check and the choice list both rest on model resolution, so a model that fails to
// resolve is refused by the one and left out of the other. Faults travel as optional text, where
// nullopt means success.
bool reasoning_effort_available(const std::optional<std::string>& effort,
                                const std::optional<std::vector<std::string>>& levels) {
    if (effort) {
        std::string word = ascii_lower(trim_unicode(*effort));
        if (std::find(std::begin(kEffortWords), std::end(kEffortWords), word) != std::end(kEffortWords)) return true;
    }
    // An effort that matches no word does not settle the answer: the level list can still make it
    // true.
    return !effort_levels(levels).empty();
}

}  // namespace quorvel::config

namespace quorvel::config::mode_models {
namespace mode_models_detail {

// Compares exactly, without the trimming and lower-casing of `reasoning_effort_available`, so a
// bound effort with a stray blank is unknown.
bool known_effort(std::string_view effort) {
    return std::find(std::begin(kEffortWords), std::end(kEffortWords), effort) != std::end(kEffortWords);
}

// The strict reading of an edited document. The error names the place, never the line's text:
// the line may hold a key (also where a syntax fault leaves no key path to recognise it by).
std::variant<Config, std::string> strict_read(const toml::Document& doc) {
    auto parsed = parse_config_strict(doc.text());
    if (parsed) return std::move(parsed).value();
    TomlReadError error = std::move(parsed).error();
    // Must run before any text is built, because both returns below draw on the error's contents.
    mask_secrets_in(error);
    if (error.line() == 0) return error.display();
    std::string where;
    // Joins the key path with dots: the keys modes, plan and model give " in `modes.plan.model`".
    for (const std::string& key : error.keys) where += (where.empty() ? "" : ".") + toml::text_in_message(key);
    if (!where.empty()) where = " in `" + where + "`";
    return error.message + where + " at line " + std::to_string(error.line()) + ", column " +
           std::to_string(error.column());
}

}  // namespace mode_models_detail

using namespace mode_models_detail;

std::optional<std::string> resolve_binding(const Config& config, const ModeModelBinding& binding,
                                           const EnvSnapshot& env, const GatewaySettings& gateway) {
    std::optional<ResolvedModel> resolved;
    if (binding.model) {
        // The trim serves the blank test only; the name goes to resolution as written.
        if (trim_unicode(*binding.model).empty()) return std::string("Mode model selection cannot be empty");
        auto r = resolve_model(config, *binding.model, env, gateway);
        if (!r) return r.error().to_string();
        resolved = std::move(r).value();
    }
    if (!binding.reasoning_effort) return std::nullopt;
    const std::string& effort = *binding.reasoning_effort;
    if (effort != "default" && !known_effort(effort)) return "Unknown reasoning effort: " + effort;
    // An effort bound without a model has nothing to be checked against here, so a known word or
    // "default" is accepted.
    if (!resolved) return std::nullopt;
    // A model with neither a recognised effort nor a recognised level refuses every bound effort,
    // "default" included. Otherwise "default" passes and a named effort must be among those
    // offered.
    if (reasoning_effort_available(resolved->reasoning_effort, resolved->reasoning_effort_levels)) {
        if (effort == "default") return std::nullopt;
        // The efforts resolution offers: the model's list, or all five when it names none.
        auto offered = offered_effort_levels(resolved->reasoning_effort_levels);
        if (std::find(offered.begin(), offered.end(), effort) != offered.end()) return std::nullopt;
    }
    return "Model " + *binding.model + " does not support reasoning effort " + effort;
}

std::optional<std::string> set_mode_models(toml::Document& doc, std::string_view key,
                                           const std::optional<std::string>& value, const EnvSnapshot& env,
                                           const GatewaySettings& gateway) {
    std::vector<std::string_view> parts;
    std::string_view rest = key;
    // Splits at each dot and keeps empty parts: "modes..model" yields three parts with an empty
    // middle one, which the check below refuses.
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
        parts.push_back(rest.substr(0, dot));
    }
    parts.push_back(rest);
    if (parts.size() != 3 || parts[0] != "modes" || (parts[1] != "plan" && parts[1] != "build") ||
        (parts[2] != "model" && parts[2] != "reasoning_effort")) {
        return "Unknown mode setting: " + std::string(key);
    }
    const std::string mode(parts[1]);
    toml::KeyPath path{"modes", mode, std::string(parts[2])};

    toml::Document copy = doc;
    // An absent or blank value means removal, which is how a setting returns to unset.
    if (value && !trim_unicode(*value).empty()) {
        if (auto fault = settings::set_path(copy, path, toml::Value::make_string(*value))) return fault;
    } else if (auto fault = settings::remove_path(copy, path)) {
        return fault;
    }

    // Reads back the whole edited text, so a strict fault elsewhere in the document also stops the
    // edit.
    auto read = strict_read(copy);
    if (auto* e = std::get_if<std::string>(&read)) return *e;
    Config config = std::get<Config>(std::move(read));

    if (parts[2] == "model") {
        ModeModelBinding binding = *config.modes.binding(mode);
        // When the full binding fails, the model is tried alone to find the faulty half. If it
        // fails alone, its error is returned; if it passes, the effort is removed and the copy
        // read again, so that `config` matches the text.
        if (resolve_binding(config, binding, env, gateway) && binding.model) {
            auto alone = resolve_binding(config, ModeModelBinding{binding.model, std::nullopt}, env, gateway);
            if (alone) return alone;
            // The model is fine, so its effort is what failed: the new model does not offer it.
            if (auto fault = settings::remove_path(copy, {"modes", mode, "reasoning_effort"})) return fault;
            auto again = strict_read(copy);
            if (auto* e = std::get_if<std::string>(&again)) return *e;
            config = std::get<Config>(std::move(again));
        }
    }
    // Also covers edits of the effort, which skip the block above: an effort that the bound model
    // does not offer ends here, before `doc` is touched.
    if (auto fault = resolve_binding(config, *config.modes.binding(mode), env, gateway)) return fault;
    doc = std::move(copy);
    return std::nullopt;
}

std::string setting_label(std::string_view key, i18n::UiLanguage language) {
    const bool zh = language == i18n::UiLanguage::Chinese;
    if (key == "modes.plan.model") return zh ? "Plan 模型（留空跟随当前）" : "Plan model (unset: follow current)";
    if (key == "modes.build.model")
        return zh ? "Build 模型（留空恢复进入 Plan 前的选择）" : "Build model (unset: restore pre-Plan selection)";
    for (std::string_view mode : {"plan", "build"}) {
        if (key != "modes." + std::string(mode) + ".reasoning_effort") continue;
        std::string name = mode == "plan" ? "Plan" : "Build";
        return zh ? name + " 思考强度（留空使用模型配置）" : name + " effort (unset: model profile)";
    }
    return {};
}

std::vector<ModeModelChoice> model_choices(const Config& config, const EnvSnapshot& env,
                                           const GatewaySettings& gateway) {
    std::vector<ModeModelChoice> out;
    for (const auto& [name, profile] : model_catalog(config, gateway)) {
        // Each call builds the catalogues again, so the cost grows faster than the number of
        // models.
        if (auto choice = model_choice(config, name, env, gateway)) out.push_back(std::move(*choice));
    }
    std::sort(out.begin(), out.end(), [](const ModeModelChoice& a, const ModeModelChoice& b) { return a.id < b.id; });
    return out;
}

}  // namespace quorvel::config::mode_models
