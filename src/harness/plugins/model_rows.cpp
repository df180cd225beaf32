// `llm-quorvel-config` and `llm-openai-compat`: an OpenAI-compatible back end from the configured
// model or from an endpoint, each describing itself to the model under `model`.
#include "harness/plugins/model_rows.hpp"

#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/debug_quote.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "capabilities/provider/openai_chat/endpoint_provider.hpp"
#include "config/url.hpp"
#include "harness/model_source.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"
#include "plexus/seams.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::llm {

namespace compat = capabilities::provider::openai_compat;

namespace model_rows_detail {

// Builds an OpenAI-compatible back end for the `llm` seam in one of two ways: from the product's
// config file, or from an endpoint given by the environment or the row itself. Each mount reads
// its row record, finds the user data folder, resolves an endpoint, turns it into
// `EndpointOptions` and asks `provider_for_endpoint` for the back end. It then fills the seam and
// registers a text that tells the model which back end it runs on. The first step that fails ends
// the mount with its error. `ModelRowEnv` carries the outside inputs through all of this.
constexpr std::string_view kNotAPreference =
    "The model is NOT in the user-settings catalog on purpose — it is a row in the running tree, not a preference.";

// A null `env` means the process environment. The result is a reference, so a snapshot handed in
// through `ModelRowEnv` must stay alive while a mount reads it.
const EnvSnapshot& env_of(const ModelRowEnv& outside) { return outside.env ? *outside.env : process_env(); }

// The line goes out exactly as given: no newline is added and no control character is removed.
// Callers therefore escape whatever came from a file and supply the line ending themselves.
void print_notice(const ModelRowEnv& outside, std::string_view line) {
    if (outside.print_notice) {
        outside.print_notice(line);
        return;
    }
    // A `string_view` need not end in a null byte, so the length is passed explicitly.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Takes over the caller's handle to the back end and wraps it in the `plexus::Provider` that the
// seam holds. Anything still needed from the back end, such as its window, has to be read before
// this call.
Result<void> fill_llm(const plexus::Context& ctx, capabilities::provider::ProviderPtr backend) {
    auto filled = plexus::service::fill<plexus::seams::Llm>(ctx, std::make_shared<plexus::Provider>(std::move(backend)));
    if (!filled) return std::move(filled).error();
    return {};
}

std::string missing_config_text(const std::filesystem::path& file) {
    return file.string() +
           " does not exist.\n"
           "  - run Quorvel once to configure a provider, or\n"
           "  - patch the `llm` row to `llm-openai-compat` and set QUORVEL_BASE_URL / QUORVEL_MODEL / QUORVEL_API_KEY, "
           "or\n"
           "  - add --offline for a scripted model that needs no key";
}

// `window` is a separate argument because the caller passes the window the built back end reports,
// not the optional value in `endpoint`.
std::string quorvel_config_description(const plexus::ConfigRow& row, const model_source::ModelEndpoint& endpoint,
                                       std::uint32_t window) {
    const std::string selection = row.model ? *row.model : "(the configured default)";
    return "MODEL. This tree uses selection `" + selection + "` (model `" + endpoint.model + "`) from `" +
           endpoint.source + "`, via the `llm-quorvel-config` row.\n" + context_window_line(window, kWindowFromConfig) +
           "\nTo change it, put `context_window` in that model's `[models.*]` entry; this row reads the window from "
           "there and reports it.\n"
           "To switch model: change the selection in that file (the `/model` picker writes it), or put "
           "`config = { model = \"<selection>\" }` on the `llm` row.\n"
           "To use an arbitrary OpenAI-compatible endpoint instead, launch with `--env-model` and set "
           "QUORVEL_BASE_URL / QUORVEL_MODEL / QUORVEL_API_KEY — that swaps this row for `llm-openai-compat`.\n" +
           std::string(kNotAPreference);
}

// The endpoint as the model may see it: a `user:password@` in the URL stays out of the description.
std::string shown_base_url(std::string_view base_url) {
    // If the URL form yields no result, the string is treated as free text and stripped that way,
    // so neither path returns the input without a stripping step.
    if (auto clean = config::strip_url_secrets(base_url, /*keep_query=*/true)) return *clean;
    return config::strip_urls_in_text(base_url);
}

std::string openai_compat_description(const plexus::OpenAiCompatRow& row, std::string_view model,
                                      std::string_view base_url, std::uint32_t window) {
    // Only the name of the key variable enters the text, not the key's value. A row without
    // `api_key_env` shows `kDefaultKeyVariable`.
    const std::string key = row.api_key_env ? *row.api_key_env : std::string(model_source::kDefaultKeyVariable);
    const std::string_view source = row.context_window ? kWindowStated : kWindowFallback;
    return "MODEL. This tree talks to `" + std::string(model) + "` at `" + shown_base_url(base_url) +
           "`, through the `llm-openai-compat` row reading QUORVEL_BASE_URL / QUORVEL_MODEL / " + key + ".\n" +
           context_window_line(window, source) +
           "\nTo set it, the patch target is the ROW id, `llm`, and `--patch` takes a file rather than a string: "
           "`patch = [{ id = \"llm\", config = { context_window = 1000000 } }]`.\n"
           "To switch model: change QUORVEL_MODEL and restart. To use the account already configured in Quorvel "
           "instead, drop `--env-model` so the `llm` row is `llm-quorvel-config`.\n"
           "Whether `" +
           std::string(model) +
           "` can be sent images is guessed from its name. That guess cannot know a gateway's own ids, so if it is "
           "wrong either way, overrule it on the `llm` row: put "
           "`patch = [{ id = \"llm\", config = { supports_vision = true } }]` in a file and pass it as "
           "`--patch <file>`.\n" +
           std::string(kNotAPreference);
}

// The parameters are taken by value so that the coroutine frame owns them; a reference could
// dangle if the body runs after the caller's objects are gone.
plexus::Async<Result<void>> mount_quorvel_config(plexus::Context ctx, plexus::RowConfig config,
                                                 ModelRowEnv outside) {
    auto row = plexus::row_config::read_for_mount<plexus::ConfigRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    const std::filesystem::path user = (*dirs)->user_data_dir;
    // A `path` on the row replaces the default file only. The user data folder is still needed
    // below, for resolving the endpoint and for the dump folder.
    const std::filesystem::path file = row->path ? std::filesystem::path(*row->path) : user / "config.toml";
    // A path that cannot be looked at (a folder it may not enter) is left to the load, which says why.
    std::error_code ec;
    // For a file that is simply absent, `exists` returns false and leaves `ec` clear, so both
    // conditions hold and the user gets the setup hints instead of a bare load error.
    if (!std::filesystem::exists(file, ec) && !ec) co_return Error(ErrorKind::not_found, missing_config_text(file));

    // The model comes from the file that was checked, so `path` names both what is read and what is described.
    auto endpoint = model_source::resolve(model_source::FromConfigFile{row->model, file}, user, env_of(outside));
    // Nothing has been printed, described or filled yet, so a model that cannot be resolved leaves
    // no trace of this row.
    if (!endpoint) co_return std::move(endpoint).error();

    compat::EndpointOptions options;
    // The window is given a value here in every case: the entry's own, or `kFallbackContextWindow`
    // when the entry has none.
    options.context_window = endpoint->context_window.value_or(compat::kFallbackContextWindow);
    options.supports_vision = endpoint->supports_vision;
    options.thinking_type = endpoint->thinking_type;
    options.thinking_keep = endpoint->thinking_keep;
    options.supports_reasoning_effort = endpoint->supports_reasoning_effort;
    options.wire_dump_dir = user / "wire-dump";
    // The environment is passed as the raw pointer, which is still null when the process
    // environment is meant, unlike the reference that `env_of` gives to the resolver.
    auto built = compat::provider_for_endpoint(endpoint->model, endpoint->base_url, endpoint->api_key, options,
                                               outside.env);
    // The result holds either a failure text or the provider. The `std::get` below relies on this
    // exit, since it would throw if the text were still there.
    if (auto* failure = std::get_if<std::string>(&built)) co_return Error(ErrorKind::other, std::move(*failure));
    auto backend = std::get<std::shared_ptr<compat::OpenAiCompatProvider>>(std::move(built));

    // The model id and the path come from files: their control characters must not reach the terminal.
    print_notice(outside, "\x1b[2musing `" + escape_controls(endpoint->model) + "` from " +
                              escape_controls(endpoint->source) + "\x1b[0m\n");
    // The window is read from the back end, so this has to stay ahead of the move into `fill_llm`.
    operations::describe_owned(ctx, "model", 5, quorvel_config_description(*row, *endpoint, backend->context_window()));
    co_return fill_llm(ctx, std::move(backend));
}

// Settings come in two layers here: the row's configuration first, then what the resolved endpoint
// says. The user data folder is required even when the row states the whole endpoint, because the
// resolver and the dump folder use it.
plexus::Async<Result<void>> mount_openai_compat(plexus::Context ctx, plexus::RowConfig config,
                                                ModelRowEnv outside) {
    // This row has no default configuration: an entry without a table is refused as the reader would.
    if (config.empty())
        co_return Error(ErrorKind::invalid_data, "bad config: invalid type: unit value, expected struct OpenAiCompatRow");
    auto row = plexus::row_config::read_for_mount<plexus::OpenAiCompatRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    const std::filesystem::path user = (*dirs)->user_data_dir;

    // The environment is the starting choice; `api_key_env` travels with either source, so a row
    // can rename the key variable without stating an endpoint.
    model_source::ModelSource source = model_source::FromEnvironment{row->api_key_env};
    // The row becomes the source only when it states both `base_url` and `model`. With just one of
    // them the source stays the environment.
    if (row->base_url && row->model) source = model_source::FromRow{*row->base_url, *row->model, row->api_key_env};
    auto endpoint = model_source::resolve(source, user, env_of(outside));
    if (!endpoint) co_return std::move(endpoint).error();

    compat::EndpointOptions options;
    // A window stated on the row wins: with `context_window = 1000000` there, the endpoint's value
    // is not consulted. When neither states one, the unset value is passed on and the provider
    // settles the number, which is read back below.
    options.context_window = row->context_window ? row->context_window : endpoint->context_window;
    options.supports_vision = row->supports_vision ? row->supports_vision : endpoint->supports_vision;
    // The two thinking settings come from the row alone; whatever the endpoint carries for them is
    // not used here.
    options.thinking_type = row->thinking_type;
    options.thinking_keep = row->thinking_keep;
    // A row that turns effort support off is obeyed even though an endpoint source always allows it.
    options.supports_reasoning_effort = row->supports_reasoning_effort && endpoint->supports_reasoning_effort;
    options.wire_dump_dir = user / "wire-dump";
    auto built = compat::provider_for_endpoint(endpoint->model, endpoint->base_url, endpoint->api_key, options,
                                               outside.env);
    if (auto* failure = std::get_if<std::string>(&built)) co_return Error(ErrorKind::other, std::move(*failure));
    auto backend = std::get<std::shared_ptr<compat::OpenAiCompatProvider>>(std::move(built));
    // Read now because the next step moves the back end away, while the description that needs the
    // number is made after it.
    const std::uint32_t window = backend->context_window();

    // The seam is filled before the description is registered, so a failed fill does not leave the
    // model with a text about a back end it never got.
    auto filled = fill_llm(ctx, std::move(backend));
    if (!filled) co_return filled;
    operations::describe_owned(ctx, "model", 5,
                               openai_compat_description(*row, endpoint->model, endpoint->base_url, window));
    co_return Result<void>{};
}

}  // namespace model_rows_detail

// `source` lands inside the parentheses, so it must be a phrase without a final full stop. For
// example, 1000000 with `kWindowStated` starts "Context window: 1000000 tokens (stated on the
// `llm` row)."
std::string context_window_line(std::uint32_t window, std::string_view source) {
    return "Context window: " + std::to_string(window) + " tokens (" + std::string(source) +
           "). Auto-compaction fires as a fraction of this window, so a window smaller than the model's real one "
           "compacts early and a larger one overruns the provider.";
}

// The plugin keeps its own copy of `outside`, including the print function, but only borrows the
// snapshot behind `env`. That snapshot must live as long as the plugin can still be mounted.
std::shared_ptr<plexus::Plugin> quorvel_config_row(ModelRowEnv outside) {
    return policy::make_row(
        {"llm-quorvel-config", "the model Quorvel is already configured to use (`config.toml` in the user tree)",
         {"product-dirs"}, {"operations"}, {"llm"}},
        [outside](plexus::Context ctx, const plexus::RowConfig& config) {
            // `outside` is copied again for each mount rather than moved out, so the same plugin
            // can mount more than once with its inputs intact.
            return model_rows_detail::mount_quorvel_config(std::move(ctx), config, outside);
        });
}

// The ownership rule for `outside` is the same as in `quorvel_config_row`.
std::shared_ptr<plexus::Plugin> openai_compat_row(ModelRowEnv outside) {
    return policy::make_row(
        {"llm-openai-compat", "OpenAI-compatible streaming adapter (DeepSeek, GLM, vLLM, gateways)", {"product-dirs"},
         {"operations"}, {"llm"}},
        [outside](plexus::Context ctx, const plexus::RowConfig& config) {
            // `config` arrives by reference and is copied into the coroutine's parameter here, so
            // the mount does not depend on the lambda's argument staying alive.
            return model_rows_detail::mount_openai_compat(std::move(ctx), config, outside);
        });
}

}  // namespace quorvel::harness::llm

#pragma GCC diagnostic pop
