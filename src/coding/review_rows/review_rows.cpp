// The review rows' mounts.
#include "coding/review_rows/review_rows.hpp"

#include <utility>

#include "capabilities/provider/llm_seam.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/config_record.hpp"

namespace quorvel::coding::review_rows {

namespace review_rows_detail {

// An empty string counts as blank too, since the search finds nothing in it, so
// `reviewer_settings` treats "" and " \t" alike as no model given.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// The row's configuration is read before the component is checked, so a bad configuration fails
// the mount even when there is no component to serve.
plexus::Async<Result<void>> mount_persona(std::shared_ptr<const ReviewComponent> component, plexus::Context ctx,
                                          const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<ReviewPersonaRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    if (!component) co_return ok();
    std::optional<std::string> model = row->model;
    // The provider's model stands in when the row names none. A missing seam or backend is no
    // error here: the prompt is then asked for without a model.
    if (!model)
        if (auto llm = harness::service::lookup_llm(ctx.core(), ctx.realm()); llm && llm->backend())
            model = std::string(llm->backend()->model());
    harness::system_prompt::add_fragment(ctx, "persona-review", 0, component->reviewer_prompt(model));
    co_return ok();
}

// Each step that fails ends the mount with its own error. The prompt fragment is added last, so
// the model reads about `code_review` only once the tool is registered.
plexus::Async<Result<void>> mount_tool(std::shared_ptr<const ReviewComponent> component, plexus::Context ctx,
                                       const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<ReviewRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    if (!component) co_return ok();
    auto llm = harness::service::lookup_llm(ctx.core(), ctx.realm());
    // The tool runs its rounds on the host's provider, so unlike the persona it cannot mount
    // without one.
    if (!llm || !llm->backend()) co_return Error(ErrorKind::not_found, std::string(kNoProviderForReview));
    ReviewerModel model{llm->backend(), reviewer_settings(*llm->backend(), *row)};
    auto dirs = harness::service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    auto review = component->config_from_env(std::move(model), **dirs, row->rules_dir);
    if (!review) co_return std::move(review).error();
    auto made = component->code_review_tool(*review);
    if (!made) co_return std::move(made).error();
    auto toolbox = plexus::service::require<plexus::seams::Tools>(ctx);
    if (!toolbox) co_return std::move(toolbox).error();
    if (auto registered = harness::tools::register_tool(ctx, *toolbox, {made->tool}); !registered)
        co_return std::move(registered).error();
    // The command is an extra: with a null command or no commands seam the tool still mounts, but
    // a registration that is tried and fails ends the mount.
    if (made->command && harness::service::lookup_commands(ctx.core(), ctx.realm()))
        if (auto registered = harness::commands::register_command(ctx, made->command); !registered)
            co_return std::move(registered).error();
    harness::system_prompt::add_fragment(ctx, "tool-code-review", 58, std::string(kCodeReviewFragment));
    co_return ok();
}

}  // namespace review_rows_detail

// Only the model and window are chosen here; timeouts, rounds and size limits keep the defaults of
// `ReviewerSettings`.
ReviewerSettings reviewer_settings(const capabilities::provider::Provider& provider, const ReviewRow& row) {
    ReviewerSettings settings;
    settings.model = row.model && !review_rows_detail::blank(*row.model) ? *row.model : std::string(provider.model());
    // A provider window of 0 counts as unknown. With 64,000 in the row and 200,000 from the
    // provider the result is 64,000; with none in the row and 0 from the provider it is 128,000.
    if (row.context_window) settings.context_window = *row.context_window;
    else if (std::uint32_t window = provider.context_window(); window > 0) settings.context_window = window;
    else settings.context_window = kDefaultReviewerWindow;
    return settings;
}

std::shared_ptr<plexus::Plugin> persona_review_row(std::shared_ptr<const ReviewComponent> component) {
    return harness::policy::make_row(
        {"persona-review", "the read-only reviewer prompt from quorvel-review", {"system-prompt"}, {}, {}},
        [component = std::move(component)](plexus::Context ctx, const plexus::RowConfig& config) {
            // The mount takes its own copy of the shared pointer, so the component lives as long
            // as the mount runs, whatever becomes of the row.
            return review_rows_detail::mount_persona(component, std::move(ctx), config);
        });
}

std::shared_ptr<plexus::Plugin> tool_code_review_row(std::shared_ptr<const ReviewComponent> component) {
    // `mount_tool` fails without product directories, tools or a provider, but only looks for the
    // commands seam, which is why that one is listed apart.
    return harness::policy::make_row(
        {"tool-code-review",
         "the `code_review` tool: a read-only reviewer over the current changes, running its own rounds on the "
         "host's provider",
         {"product-dirs", "tools", "llm"},
         {"commands", "fs"},
         {}},
        [component = std::move(component)](plexus::Context ctx, const plexus::RowConfig& config) {
            return review_rows_detail::mount_tool(component, std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::review_rows
