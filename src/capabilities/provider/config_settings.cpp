// From a resolved model to each back end's settings record.
#include "capabilities/provider/config_settings.hpp"

#include <algorithm>
#include <limits>

#include "capabilities/provider/output_budget.hpp"
#include "capabilities/provider/watchdog.hpp"

namespace quorvel::capabilities::provider {
namespace config_settings_detail {

// Maps a resolved model to the settings of each back end. Each mapping first runs the shared step,
// which validates the model and fills the common base, then adds its own fields in place; a
// refusal travels back unchanged as the string side of the variant. Environment-driven values come
// from the snapshot the caller passes. Wide token counts saturate at the 32-bit maximum instead of
// wrapping, so 4294967296 becomes 4294967295 and not 0.
std::uint32_t clamp_to_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

using HistoryOrRefusal = std::variant<std::optional<reasoning::ReasoningHistory>, std::string>;

// Fills the part every back end shares; the reasoning history chosen, or the refusal.
HistoryOrRefusal fill_shared_settings(BackendSettings& s, const config::ResolvedModel& model, bool signed_gateway,
                                      const EnvSnapshot& env) {
    // All three refusals are decided before the first write to the settings, so a refused model
    // leaves them untouched.
    auto retry = RetryPolicy::from_config(model.retry_max_attempts);
    if (auto* refused = std::get_if<std::string>(&retry)) return std::move(*refused);
    std::optional<std::string_view> history_text;
    if (model.reasoning_history) history_text = *model.reasoning_history;
    auto history = reasoning::parse_reasoning_history(history_text);
    if (auto* refused = std::get_if<std::string>(&history)) return std::move(*refused);
    if (signed_gateway && !model.headers.empty()) return std::string(kManagedHeadersRefused);

    // A missing key becomes an empty string, which means that no key header is sent.
    s.api_key = model.api_key ? model.api_key->expose() : std::string();
    s.base_url = model.base_url.value_or("");
    s.model = model.model;
    s.retry_policy = std::get<RetryPolicy>(retry);
    // Appends in the model's order, after any headers the record already holds.
    for (const auto& [name, value] : model.headers) s.custom_headers.emplace_back(name, value);
    const watchdog::Limits limits = watchdog::limits_from_env(env);
    // A limit absent from the environment leaves the record's default of 120 seconds in force.
    if (limits.first_content) s.first_content_limit = *limits.first_content;
    if (limits.stream_idle) s.stream_idle_limit = *limits.stream_idle;
    return std::get<std::optional<reasoning::ReasoningHistory>>(std::move(history));
}

// The settings of back end `S` with the shared part filled, or the refusal.
template <class S>
std::variant<S, std::string> shared_settings(S s, const config::ResolvedModel& model, bool signed_gateway,
                                             const EnvSnapshot& env) {
    // Binds to the BackendSettings base of S, so only the shared fields are written and whatever S
    // was constructed with stays.
    auto filled = fill_shared_settings(s, model, signed_gateway, env);
    if (auto* refused = std::get_if<std::string>(&filled)) return std::move(*refused);
    // Checked at compile time: a back end without this field still builds and simply drops the
    // parsed mode. An invalid mode has already been refused above, even for such a back end.
    if constexpr (requires { s.reasoning_history; }) {
        s.reasoning_history = std::get<std::optional<reasoning::ReasoningHistory>>(filled);
    }
    return s;
}

// What the messages and Ollama back ends both take beyond the shared part.
template <class S>
void take_thinking_model(S& s, const config::ResolvedModel& model) {
    // Template code shared by two unrelated settings types, so both must keep these field names.
    s.context_window = clamp_to_u32(model.context_window);
    s.supports_images = model.supports_vision;
    s.thinking = model.thinking_enabled.value_or(false);
    s.reasoning_effort_levels = model.effort_levels();
}

}  // namespace config_settings_detail

using namespace config_settings_detail;

std::variant<openai_compat::Settings, std::string> chat_settings_from_model(const config::ResolvedModel& model,
                                                                            bool signed_gateway,
                                                                            const EnvSnapshot& env) {
    // The empty strings are placeholders for values that the shared step overwrites from the
    // model. Starting from new_settings keeps its defaults for whatever is not set below.
    auto built = shared_settings(openai_compat::new_settings("", "", ""), model, signed_gateway, env);
    // Points into the variant, so the writes below change the value that is returned. It is null
    // when the variant holds a refusal.
    auto* s = std::get_if<openai_compat::Settings>(&built);
    if (!s) return built;
    s->user_agent = model.user_agent;
    s->skip_tls_verify = model.skip_tls_verify;
    s->supports_vision = model.supports_vision;
    s->context_window = clamp_to_u32(model.context_window);
    // Without a configured cap, the value from new_settings stays.
    if (model.max_tokens) s->max_tokens = clamp_to_u32(*model.max_tokens);
    s->reasoning_effort_levels = model.effort_levels();
    // Derived from the levels just stored, so it must follow that assignment.
    s->supports_reasoning_effort = !s->reasoning_effort_levels.empty();
    s->thinking_type = model.thinking_type;
    s->thinking_keep = model.thinking_keep;
    return built;
}

std::variant<anthropic::Settings, std::string> anthropic_settings_from_model(const config::ResolvedModel& model,
                                                                             bool signed_gateway,
                                                                             const EnvSnapshot& env) {
    auto built = shared_settings(anthropic::Settings{}, model, signed_gateway, env);
    auto* s = std::get_if<anthropic::Settings>(&built);
    if (!s) return built;
    take_thinking_model(*s, model);
    // An exact, case-sensitive match; any other protocol name leaves the dialect off.
    s->deepseek = model.protocol == "deepseek-messages";
    return built;
}

std::variant<ollama::Settings, std::string> ollama_settings_from_model(const config::ResolvedModel& model,
                                                                       bool signed_gateway, const EnvSnapshot& env) {
    auto built = shared_settings(ollama::Settings{}, model, signed_gateway, env);
    auto* s = std::get_if<ollama::Settings>(&built);
    if (!s) return built;
    take_thinking_model(*s, model);
    // Reads the same snapshot as the watchdog limits, so a substituted environment governs both.
    s->num_ctx = ollama::num_ctx_override(env);
    return built;
}

std::variant<responses::Settings, std::string> responses_settings_from_model(const config::ResolvedModel& model,
                                                                             bool signed_gateway,
                                                                             const EnvSnapshot& env) {
    auto built = shared_settings(responses::Settings{}, model, signed_gateway, env);
    auto* s = std::get_if<responses::Settings>(&built);
    if (!s) return built;
    s->context_window = clamp_to_u32(model.context_window);
    // The fallback reads the context window stored one line earlier, so the order matters. A
    // window of 128000 gives 32000, 200000 would give 50000 and is capped at 32768, and 16000
    // would give 4000 and is raised to 8000.
    s->max_output_tokens = model.max_tokens ? clamp_to_u32(*model.max_tokens) : default_max_tokens(s->context_window);
    s->accepts_images = model.supports_vision;
    s->reasoning_effort_levels = model.effort_levels();
    s->sends_reasoning_effort = !s->reasoning_effort_levels.empty();
    return built;
}

HttpClientFactory client_recipe_from_model(const config::ResolvedModel& model) {
    HttpClientFactory out;
    // Only the fields set here depend on the model; the rest of the recipe keeps its defaults.
    out.user_agent = model.user_agent;
    out.skip_tls_verify = model.skip_tls_verify;
    // A redirect must not carry custom headers (which may hold credentials) to another place.
    out.no_redirects = !model.headers.empty();
    return out;
}

}  // namespace quorvel::capabilities::provider
