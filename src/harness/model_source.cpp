// Resolving a model row's endpoint from its fields, a configuration file or the environment.
#include "harness/model_source.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/utf8.hpp"
#include "config/load_config.hpp"
#include "config/mode_models.hpp"
#include "config/model_resolution.hpp"

namespace quorvel::harness {

namespace model_source {

namespace detail {

// Turns one of four row variants into a `ModelEndpoint`, or into an error whose text says how to
// mend the setup. `resolve` picks the path by variant, and each path reads variables from the
// snapshot it is given. The row and environment paths find their key under a variable name that
// falls back to the default one; the configuration path leaves key and model to the resolver.
// `user_home` stands apart and only reads HOME.
constexpr std::string_view kEnvModelLine =
    "  - use `--env-model` and export QUORVEL_BASE_URL / QUORVEL_MODEL / QUORVEL_API_KEY";

// The value is copied, so a caller can move it into an endpoint that outlives the snapshot.
std::optional<std::string> unicode_var(const EnvSnapshot& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !utf8::is_valid(*value)) return std::nullopt;
    return std::string(*value);
}

std::string key_name(const std::optional<std::string>& key_variable) {
    return key_variable ? *key_variable : std::string(kDefaultKeyVariable);
}

// Only the key can fail here. Model and base URL are taken as given, and the optional fields keep
// their defaults, so context window and vision stay unknown.
Result<ModelEndpoint> from_row(const FromRow& row, const EnvSnapshot& env) {
    const std::string key_var = key_name(row.key_variable);
    auto key = unicode_var(env, key_var);
    if (!key) return Error(ErrorKind::not_found, "this row needs " + key_var + " (the key for its endpoint)");
    ModelEndpoint out;
    out.model = row.model;
    out.base_url = row.base_url;
    out.api_key = config::Secret(std::move(*key));
    out.source = "the row's own fields";
    return out;
}

Result<ModelEndpoint> from_config_file(const FromConfigFile& request, const std::filesystem::path& home,
                                       const EnvSnapshot& env) {
    // An explicit `file` is used as it stands and is not joined to `home`.
    const std::filesystem::path path = request.file ? *request.file : home / "config.toml";
    auto loaded = config::read_config_file(path, env);
    // The read error keeps its own kind, so a caller can still tell its causes apart; a failed
    // resolution further down is reported as `invalid_data` whatever its cause.
    if (!loaded) {
        return Error(loaded.error().kind(), "no model is configured in " + path.string() + " (" +
                                                loaded.error().to_string() +
                                                ").\n  - set one up by running Quorvel once, or\n" +
                                                std::string(kEnvModelLine));
    }
    std::optional<std::string_view> selection;
    if (request.model) selection = *request.model;
    auto resolved = config::resolve_model(loaded->config, selection, env);
    if (!resolved) {
        return Error(ErrorKind::invalid_data,
                     "cannot resolve a model from " + path.string() + ": " + resolved.error().to_string() +
                         "\n  - pick one with `config = { model = \"…\" }` on this row, or\n" +
                         std::string(kEnvModelLine));
    }
    const config::ResolvedModel& model = *resolved;
    ModelEndpoint out;
    out.model = model.model;
    // A model without a base URL gives an empty string rather than an error, and one without a key
    // leaves `api_key` as default-constructed.
    out.base_url = model.base_url.value_or("");
    if (model.api_key) out.api_key = *model.api_key;
    out.source = path.string();
    out.thinking_type = model.thinking_type;
    out.thinking_keep = model.thinking_keep;
    // Clamped before narrowing: 4,294,967,296 would wrap to 0 in 32 bits and becomes 4,294,967,295
    // instead.
    out.context_window = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(model.context_window, std::numeric_limits<std::uint32_t>::max()));
    out.supports_vision = model.supports_vision;
    out.supports_reasoning_effort =
        config::reasoning_effort_available(model.reasoning_effort, model.reasoning_effort_levels);
    return out;
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += separator;
        out += names[i];
    }
    return out;
}

}  // namespace detail

Result<ModelEndpoint> from_environment(const std::optional<std::string>& key_variable, const EnvSnapshot& env) {
    const std::string key_var = detail::key_name(key_variable);
    auto base_url = detail::unicode_var(env, "QUORVEL_BASE_URL");
    auto model = detail::unicode_var(env, "QUORVEL_MODEL");
    auto key = detail::unicode_var(env, key_var);
    // All three lookups are done before any failure is reported, so a single error names
    // everything that is unset.
    std::vector<std::string> missing;
    if (!base_url) missing.emplace_back("QUORVEL_BASE_URL");
    if (!model) missing.emplace_back("QUORVEL_MODEL");
    if (!key) missing.push_back(key_var);
    if (!missing.empty()) {
        // `joined` puts its separator only between names, so the last one needs the closing
        // literal: with model and default key unset, the hint ends in `export QUORVEL_MODEL=…
        // QUORVEL_API_KEY=…`.
        return Error(ErrorKind::not_found,
                     "this row needs " + detail::joined(missing, ", ") +
                         ".\n  - already configured Quorvel? use the `llm-quorvel-config` row instead, which reads "
                         "~/.quorvel/config.toml\n  - just trying it out? add --offline for a scripted model that "
                         "needs no key\n  - or set them: export " +
                         detail::joined(missing, "=… ") + "=…");
    }
    ModelEndpoint out;
    out.model = std::move(*model);
    out.base_url = std::move(*base_url);
    out.api_key = config::Secret(std::move(*key));
    out.source = "the environment (`" + key_var + "` and QUORVEL_BASE_URL / QUORVEL_MODEL)";
    return out;
}

Result<ModelEndpoint> resolve(const ModelSource& source, const std::filesystem::path& home, const EnvSnapshot& env) {
    if (const auto* row = std::get_if<FromRow>(&source)) return detail::from_row(*row, env);
    if (const auto* file = std::get_if<FromConfigFile>(&source)) return detail::from_config_file(*file, home, env);
    if (const auto* plain = std::get_if<FromEnvironment>(&source)) return from_environment(plain->key_variable, env);
    // The three checks above leave one alternative, so this `std::get` matches. A fifth
    // alternative would need its own branch, or it would throw here.
    const auto& with_model = std::get<FromEnvironmentWithModel>(source);
    auto endpoint = QV_TRY(from_environment(with_model.key_variable, env));
    // The model is replaced after the lookup has succeeded, so QUORVEL_MODEL must be set for this
    // variant too.
    endpoint.model = with_model.model;
    return endpoint;
}

}  // namespace model_source

namespace seams {

std::optional<std::filesystem::path> user_home(const EnvSnapshot& env) {
    auto home = env.get("HOME");
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(std::string(*home));
}

}  // namespace seams

}  // namespace quorvel::harness
