// The mode switch: entry checks, the decision whether the model changes, the model change through
// the retune, and the switch itself.
#include "coding/runtime/mode_switch.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "coding/on_harness/harness_retune.hpp"
#include "coding/runtime/config_strings.hpp"
#include "coding/runtime/conversation_notices.hpp"
#include "coding/runtime/delegated_providers.hpp"
#include "coding/runtime/reconfigure.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/shared_operations.hpp"
#include "config/model_resolution.hpp"

namespace quorvel::coding::runtime {

namespace mode_switch_detail {

using capabilities::provider::ProviderPtr;

constexpr std::array<std::string_view, 4> kDescriptions{
    "you may edit files and run commands; risky actions ask the person for approval first",
    "you may edit files and run commands; file edits are applied without asking, other risky actions still ask",
    "you may edit files and run commands; the person is no longer asked before tools run",
    "investigate with read-only tools and present a plan; do not edit files",
};
constexpr std::array<std::string_view, 5> kEffortLevels{"low", "medium", "high", "xhigh", "max"};
constexpr std::string_view kWorkPending = "Stop the current task before changing a mode-bound model";

// The model a switch moves to: a selection id and, when the switch sets it, an effort.
struct ModelChange {
    std::string selection;
    std::optional<std::string> binding_effort;  // the binding's own text, checked as written
    std::optional<std::string> restored_effort;
    bool restore = false;
};

std::string configured_provider_name(const RuntimeConfig& config) {
    return config.settings.model ? config.settings.model->provider : std::string();
}

// The id the catalogue knows the model in use by.
std::string selection_in_use(const RuntimeConfig& config) {
    if (!config.settings.model) return {};
    return config.settings.model->selection.empty() ? config.settings.model->provider
                                                    : config.settings.model->selection;
}

std::string config_identity(const RuntimeConfig& config) {
    if (!config.settings.config) return {};
    Result<std::string> digest = config_json(*config.settings.config);
    return digest ? *digest : std::string();
}

std::optional<std::string> persistent_session_id(const RuntimeState& state) {
    return state.parts ? state.parts->session.session_id : std::nullopt;
}

const std::vector<std::string>& effort_levels(const config::ResolvedModel& model) {
    static const std::vector<std::string> none;
    return model.reasoning_effort_levels ? *model.reasoning_effort_levels : none;
}

bool accepts_effort(const config::ResolvedModel& model) { return !effort_levels(model).empty(); }

bool lists_effort(const config::ResolvedModel& model, std::string_view effort) {
    const auto& levels = effort_levels(model);
    return std::any_of(levels.begin(), levels.end(),
                       [&](const std::string& level) { return text::ascii_iequals(level, effort); });
}

std::optional<std::string> effort_word(std::string_view text_in) {
    const std::string lower = text::ascii_lower(text_in);
    for (std::string_view level : kEffortLevels) {
        if (lower == level) return lower;
    }
    return std::nullopt;
}

std::optional<ModelChange> decide_change(const RuntimeState& state, SessionMode from, SessionMode to,
                                         const std::optional<PrePlanSelection>& pre_plan) {
    const auto& file = state.config.settings.config;
    const config::ModeModelBinding* binding = nullptr;
    if (file && to == SessionMode::build) binding = &file->modes.build;
    if (file && to == SessionMode::plan) binding = &file->modes.plan;
    if (binding && binding->model) return ModelChange{*binding->model, binding->reasoning_effort, std::nullopt, false};
    if (to == SessionMode::build && from == SessionMode::plan && pre_plan) {
        return ModelChange{pre_plan->provider, std::nullopt, pre_plan->reasoning_effort, true};
    }
    return std::nullopt;
}

// The new settings, or the refusal's text.
Result<RuntimeConfig, std::string> settings_for(const RuntimeState& state, const ModelChange& change) {
    if (!state.config.settings.config) return "Mode model " + change.selection + ": no configuration is loaded";
    Result<config::ResolvedModel> resolved = config::resolve_model(*state.config.settings.config, change.selection);
    if (!resolved) return "Mode model " + change.selection + ": " + resolved.error().message();
    RuntimeConfig next = state.config;
    next.settings.model = std::move(*resolved);
    config::ResolvedModel& model = *next.settings.model;
    next.settings.context_window = model.context_window;
    if (!model.protocol.empty()) next.settings.provider_type = model.protocol;
    next.settings.allow_images = model.supports_vision;
    const std::string name = selection_in_use(next);
    if (change.binding_effort) {
        const std::string& wanted = *change.binding_effort;
        if (!accepts_effort(model) || (wanted != "default" && !lists_effort(model, wanted))) {
            return "Model " + name + " does not support reasoning effort " + wanted;
        }
        model.reasoning_effort = effort_word(wanted);
    } else if (change.restore) {
        model.reasoning_effort = change.restored_effort;
    }
    if (model.reasoning_effort) {
        const std::string& level = *model.reasoning_effort;
        if (!accepts_effort(model) || !lists_effort(model, level)) {
            return "Model " + name + " does not support restored reasoning effort " + level;
        }
    }
    return next;
}

bool work_pending(const RuntimeState& state) {
    return state.active_turn || !state.open_requests.empty() || state.held_turn || state.transaction_in_progress ||
           state.keyed_progress.busy();
}

// Steps up to and through the retune; the error the switch is answered with, none once the model
// changed.
async::Task<std::optional<RuntimeError>> change_model(RuntimeState& state, const ModelChange& change, SessionMode to,
                                                       const std::optional<std::string>& session_id,
                                                       const std::string& identity) {
    Result<RuntimeConfig, std::string> next = settings_for(state, change);
    if (!next) co_return RuntimeError::reconfigure_failed(next.error());
    if (work_pending(state)) co_return RuntimeError::reconfigure_failed(std::string(kWorkPending));
    if (!state.engine || !state.agent_ready) co_return RuntimeError::unavailable();
    auto building = build_runtime_provider(state, *next);
    Result<ProviderPtr> provider = co_await std::move(building);
    if (!provider) co_return RuntimeError::reconfigure_failed(provider.error().message());
    if (!can_retune_live_harness(state)) co_return RuntimeError::unavailable();

    ProviderPtr wrapped = delegated_providers(*state.parts, *next, *provider);
    on_harness::LiveHarness live{state.app, state.harness_kit.providers};
    auto retuning = on_harness::retune_live_harness(*state.harness_kit.assembly, live, *state.parts, *next,
                                                    *state.harness_kit.options, wrapped);
    auto retuned = co_await std::move(retuning);
    if (!retuned) {
        if (state.provider) (void)delegated_providers(*state.parts, state.config, state.provider);
        co_return RuntimeError::reconfigure_failed(retuned.error().message());
    }
    if (to == SessionMode::plan && state.config.settings.model) {
        state.pre_plan_selection = PrePlanSelection{selection_in_use(state.config),
                                                    state.config.settings.model->reasoning_effort, session_id,
                                                    identity};
    }
    if (state.ends.config_strings) {
        ConfigStrings strings = selection_strings(*next);
        publish_config_strings(*state.ends.config_strings, std::move(strings.model), std::move(strings.provider));
    }
    if (auto notice = model_change_notice(state.config, *next)) state.pending_notes.push_back(std::move(*notice));
    state.config = std::move(*next);
    state.provider = std::move(*provider);
    const std::string name = configured_provider_name(state.config);
    emit(state, live::ProviderChanged{name, label_source_text(state.parts->conversation_provider).value_or("")});
    const bool accepts = accepts_effort(*state.config.settings.model);
    emit(state, live::ModelSelection{name, reasoning_effort_byte(state.config), static_cast<std::uint8_t>(accepts)});
    co_return std::nullopt;
}

}  // namespace mode_switch_detail

namespace mode_switch {

std::string_view description(SessionMode mode) {
    return mode_switch_detail::kDescriptions.at(static_cast<std::size_t>(mode));
}

std::string reminder(SessionMode from, SessionMode to) {
    return system_reminder("The person switched from " + std::string(mode_name(from)) + " mode to " +
                           std::string(mode_name(to)) + " mode: " + std::string(description(to)) + ".");
}

}  // namespace mode_switch

async::Task<void> switch_mode(RuntimeState& state, command::SwitchMode& request) {
    namespace d = mode_switch_detail;
    if (!state.parts) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    const std::optional<SessionMode> target = session_mode_from_byte(request.mode);
    if (request.generation != state.generation || state.quiesced || !target) {
        (void)request.reply.send(RuntimeError::busy());
        co_return;
    }
    const SessionMode from = current_mode(*state.parts);
    if (*target == from) {
        (void)request.reply.send(RuntimeAnswer<void>());
        co_return;
    }
    const std::optional<std::string> session_id = d::persistent_session_id(state);
    const std::string identity = d::config_identity(state.config);
    if (state.pre_plan_selection && (state.pre_plan_selection->session_id != session_id ||
                                     state.pre_plan_selection->config_identity != identity)) {
        state.pre_plan_selection.reset();
    }
    if (const std::optional<d::ModelChange> change = d::decide_change(state, from, *target, state.pre_plan_selection)) {
        auto changing = d::change_model(state, *change, *target, session_id, identity);
        std::optional<RuntimeError> refused = co_await std::move(changing);
        if (refused) {
            (void)request.reply.send(std::move(*refused));
            co_return;
        }
    }
    if (from == SessionMode::plan) state.pre_plan_selection.reset();
    set_mode_flags(*state.parts, *target);
    state.pending_notes.push_back(mode_switch::reminder(from, *target));
    emit(state, live::ModeChanged{static_cast<std::uint8_t>(*target)});
    (void)request.reply.send(RuntimeAnswer<void>());
}

}  // namespace quorvel::coding::runtime
