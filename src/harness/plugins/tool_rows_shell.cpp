// The shell tool set of `tool-bash` and `tool-bash-world`: PowerShell host tools first, then bash.
#include <utility>

#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/shell/shell_backend.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/background_job_tools.hpp"
#include "capabilities/tools/bash_tool.hpp"
#include "capabilities/tools/output_artifacts_seam.hpp"
#include "capabilities/tools/powershell_tool.hpp"
#include "harness/plugins/tool_rows_detail.hpp"
#include "harness/plugins/tool_rows_pending.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::tool_rows {

namespace artifacts = capabilities::tools::artifacts;
using capabilities::shell::sensitive_path::SensitivePaths;

// Builds the shell tools and registers them in two batches: a PowerShell pair when the shell has a
// companion host, then four bash tools. mount_shell_tools drives it: it derives the sensitive
// paths and a lazy artifact provider from the context, awaits the companion, registers both
// batches and adds the prompt text last, once both have succeeded. The command, start and poll
// tools share the one provider, which looks the store up at each call, so no store is fixed at
// mount time.
ShellPtr local_shell() { return std::make_shared<capabilities::shell::GitBashShell>(); }

// A strong handle would close a cycle: core, toolbox, tool, provider and back to the core. The
// price is that the provider can come back empty, either because the core is gone or because the
// realm has no output-artifact seam, so its users must handle nullopt on every call.
ArtifactsPtr lazy_artifacts(const plexus::Context& ctx) {
    // A weak hold: the tools live in the realm's toolbox, which the core keeps alive.
    std::weak_ptr<plexus::PlexusCore> weak = ctx.core_handle();
    const plexus::RealmId realm = ctx.realm();
    // Captures the weak handle and the realm id by value, since `ctx` is a reference that may no
    // longer be valid when a tool runs.
    return std::make_shared<const artifacts::ArtifactStoreProvider>(
        [weak, realm]() -> std::optional<artifacts::SessionArtifactStore> {
            auto core = weak.lock();
            if (!core) return std::nullopt;
            auto found = plexus::service::lookup<plexus::seams::OutputArtifactsSeam>(*core, realm);
            if (!found) return std::nullopt;
            return found->store();
        });
}

// The host's own description is spliced into the first sentence: a host calling itself
// `PowerShell` gives "directly in PowerShell (not Bash or sh)". The rest is the same for each
// host, which is why the 5.1 advice is worded as a condition.
std::string pwsh_description(std::string_view host) {
    std::string text = "Execute a PowerShell command directly in ";
    text += host;
    text +=
        " (not Bash or sh). Each call starts a fresh noninteractive process with no profile. Use native POSIX "
        "paths, single-quote literal paths, and -LiteralPath for file cmdlets. Backslash is not PowerShell's "
        "escape character; backtick is. No automatic path rewriting. If the version is 5.1, do not use &&, ||, ?? "
        "or other PowerShell 7-only syntax. Prefer dedicated file tools for reading/editing files. UTF-8 stdout "
        "is requested; for file writes explicitly select encoding. Preserve native exit codes; do not mask "
        "failures with output-filtering wrappers. PowerShell is unavailable under shell_guard_policy=strict. "
        "Commands require conservative approval; Bash grants do not authorize PowerShell. Use pwsh_start for "
        "long jobs, then bash_poll/bash_kill for their job IDs.";
    return text;
}

// `sensitive` is held by reference across the co_await, so the caller must keep it alive until
// this task finishes; mount_shell_tools does so by awaiting it at once.
async::Task<std::vector<kernel::ToolHandle>> powershell_host_tools(const SensitivePaths& sensitive, ShellPtr shell,
                                                                   ArtifactsPtr artifacts) {
    std::shared_ptr<const capabilities::shell::ShellBackend> host = co_await shell->companion();
    // A shell without a companion is a normal case, not an error: the empty list tells the caller
    // that there are no host tools.
    if (!host) co_return std::vector<kernel::ToolHandle>{};
    const std::string description = pwsh_description(host->describe());
    RowTools tools;
    // The bash tool class does the running, with the companion as its back end; the wrapper puts
    // the PowerShell name and description in front of it.
    tools.add("pwsh", [&]() -> kernel::ToolHandle {
        auto inner = std::make_shared<capabilities::tools::BashTool>(sensitive, "pwsh", host, artifacts);
        return std::make_shared<capabilities::tools::DescribedTool>("pwsh", description, std::move(inner));
    });
    // There is no PowerShell poll or kill tool. Jobs started here are followed with bash_poll and
    // bash_kill from the second batch, so the description has to name them.
    tools.add("pwsh_start", [&]() -> kernel::ToolHandle {
        auto inner = std::make_shared<capabilities::tools::BashStartTool>(sensitive, "pwsh_start", host, artifacts);
        return std::make_shared<capabilities::tools::DescribedTool>(
            "pwsh_start", "Start a background PowerShell job; use bash_poll/bash_kill for its job ID. " + description,
            std::move(inner));
    });
    co_return tools.take();
}

namespace detail {

plexus::Async<Result<void>> mount_shell_tools(plexus::Context ctx, ShellPtr shell, std::string key, std::string text) {
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    const SensitivePaths sensitive(**dirs);
    ArtifactsPtr artifacts = lazy_artifacts(ctx);

    std::vector<kernel::ToolHandle> host_tools = co_await powershell_host_tools(sensitive, shell, artifacts);
    // Must be read before the next line moves the list away.
    const bool offers_host_tools = !host_tools.empty();
    auto host_registered = register_row_tools(ctx, std::move(host_tools));
    if (!host_registered) co_return host_registered;

    RowTools tools;
    tools.add("bash", [&]() -> kernel::ToolHandle {
        return std::make_shared<capabilities::tools::BashTool>(sensitive, "bash", shell, artifacts);
    });
    tools.add("bash_start", [&]() -> kernel::ToolHandle {
        return std::make_shared<capabilities::tools::BashStartTool>(sensitive, "bash_start", shell, artifacts);
    });
    // Polling needs only the artifact provider and killing needs nothing from this mount: neither
    // takes a shell, which lets them serve jobs of both hosts.
    tools.add("bash_poll",
              [&]() -> kernel::ToolHandle { return std::make_shared<capabilities::tools::BashPollArtifactTool>(artifacts); });
    tools.add("bash_kill", [&]() -> kernel::ToolHandle { return std::make_shared<capabilities::tools::BashKillTool>(); });
    // Asked before `take` empties `tools`. While the not-built list is empty, the four bash tools
    // make this true; it can turn false only if that list names all four and there is no
    // companion.
    const bool offers_tools = offers_host_tools || !tools.empty();
    auto registered = register_row_tools(ctx, tools.take());
    if (!registered) co_return registered;
    // Comes last so that a failed registration never leaves prompt text about tools the model was
    // not given.
    if (offers_tools) system_prompt::add_fragment(ctx, std::move(key), kShellToolsOrder, std::move(text));
    co_return ok();
}

}  // namespace detail

}  // namespace quorvel::harness::tool_rows
