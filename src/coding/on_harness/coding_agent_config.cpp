// The assembly's view of a runtime start, read from the runtime's configuration.
#include "coding/on_harness/host_bindings.hpp"

#include <cstdint>
#include <limits>

#include "coding/runtime/runtime_limits.hpp"
#include "config/config.hpp"
#include "kernel/effort.hpp"

namespace quorvel::coding::on_harness {

namespace coding_agent_config_detail {

// Flattens a runtime's configuration into the `CodingAgentConfig` the assembly reads, with the
// settings meant for row patches gathered under `patches`. The resolved model, the interaction
// time-out and the configuration file are optional, and where one is absent the fields it feeds
// keep their defaults. Nothing here reports failure: a token limit that does not fit is left out.
CredentialShellMode credential_shell_mode(config::ShellGuardPolicy policy) {
    switch (policy) {
        case config::ShellGuardPolicy::off: return CredentialShellMode::off;
        case config::ShellGuardPolicy::strict: return CredentialShellMode::strict;
        // Leaves the switch for the shared return, so `prompt` and a value outside the enum both
        // give `default_`. Without a `default` label a compiler can warn when a policy is added
        // but not handled.
        case config::ShellGuardPolicy::prompt: break;
    }
    return CredentialShellMode::default_;
}

}  // namespace coding_agent_config_detail

// `session_naming_env` is not set here: `CodingAssembly::assemble_coding_harness` adds it from the
// environment after this returns.
CodingAgentConfig coding_agent_config(const runtime::RuntimeConfig& config, bool attended) {
    CodingAgentConfig out;
    out.working_dir = config.settings.working_dir;
    out.product_dirs = config.settings.product_dirs;
    out.config = config.settings.config;
    out.config_file = config.settings.config_file;
    // Without a resolved model `out.model` stays empty, which `persona_layer` takes as the sign to
    // leave its `model` key out.
    if (config.settings.model) {
        out.model = config.settings.model->model;
        out.system_prompt = config.settings.model->system_prompt;
        out.provider_kind = config.settings.model->protocol;
    }
    out.todo_eager = config.settings.todo_eager;
    out.is_attended = attended;

    CodingPatchSettings& patches = out.patches;
    if (config.settings.model) {
        const config::ResolvedModel& model = *config.settings.model;
        patches.base_url = model.base_url.value_or("");
        patches.vision = model.supports_vision;
        patches.attempt_count = model.retry_max_attempts;
        // A larger limit is left unset because the narrowing cast would wrap: 4,294,967,296 would
        // become 0.
        if (model.max_tokens && *model.max_tokens <= std::numeric_limits<std::uint32_t>::max())
            patches.chat.max_tokens = static_cast<std::uint32_t>(*model.max_tokens);
        patches.chat.reasoning_effort = kernel::parse_effort_level(model.reasoning_effort);
    }
    out.telemetry = config.telemetry;
    // `expose()` puts the plain key into the set, so `out` carries secret text from here on.
    if (config.settings.model && config.settings.model->api_key && !config.settings.model->api_key->empty())
        out.telemetry_secrets.insert(config.settings.model->api_key->expose());
    if (const auto& key = config.settings.web_search.api_key; key && !key->empty())
        out.telemetry_secrets.insert(key->expose());
    patches.stream_idle_timeout = runtime::saturated_millis(config.stream_idle_timeout);
    patches.first_content_timeout = runtime::saturated_millis(config.first_token_timeout);
    // Under bypass the runtime waits for nobody, yet a question put to an unattended run still gets
    // the default time-out rather than none.
    if (config.interaction_timeout) patches.question_timeout_secs = static_cast<std::uint64_t>(config.interaction_timeout->count());
    patches.loop_guard = config.tool_loop_thresholds;
    patches.max_rounds = config.settings.turn_max_rounds;
    patches.web_search_provider = config.settings.web_search.provider;
    out.web_search_key = config.settings.web_search.api_key;
    // The ratio is taken from the runtime configuration with or without a file, while the token
    // limit below needs one.
    patches.compaction_threshold = config.fixed_ratio;
    if (const auto& file = config.settings.config) {
        patches.keep_interrupted_context = file->keep_interrupted_context;
        patches.credential_shell = coding_agent_config_detail::credential_shell_mode(file->coding.shell_guard_policy);
        patches.output_artifact_threshold = file->tools.output.threshold_bytes;
        patches.repeat_limit = file->coding.repeat_stop_rounds;
        patches.compaction_token_limit = file->compaction.token_limit;
        patches.search = file->tools.search;
        patches.builtin_tool_search = file->tools.verrow.tool_search;
        patches.mcp_tool_search = file->tools.mcp.tool_search;
    }
    return out;
}

}  // namespace quorvel::coding::on_harness
