// The rows that give a realm its built-in tools and its execution world: local tool rows, world
// rows (`fs`, `shell`, `opener`) and the tool rows routed through those seams.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "kernel/tool.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::capabilities::shell {
class ShellBackend;
namespace sensitive_path {
class SensitivePaths;
}
}  // namespace quorvel::capabilities::shell

namespace quorvel::capabilities::tools {
struct AstGrepOptions;
}

namespace quorvel::capabilities::tools::artifacts {
class ArtifactStoreProvider;
}

namespace quorvel::plexus {
class Opener;
}

namespace quorvel::harness::tool_rows {

using ShellPtr = std::shared_ptr<const capabilities::shell::ShellBackend>;
using ArtifactsPtr = std::shared_ptr<const capabilities::tools::artifacts::ArtifactStoreProvider>;

// This machine's shell: bash (else /bin/sh), with PowerShell looked for in the process environment.
ShellPtr local_shell();

// Local tool rows: they act on this machine directly. A null shell is `local_shell()`.
std::shared_ptr<plexus::Plugin> tool_bash_row(ShellPtr local = nullptr);
std::shared_ptr<plexus::Plugin> tool_fs_row();
std::shared_ptr<plexus::Plugin> tool_search_row();
// `options` null: ast-grep looked for on the process's PATH, with the default limits.
std::shared_ptr<plexus::Plugin> tool_ast_grep_row(
    std::shared_ptr<const capabilities::tools::AstGrepOptions> options = nullptr);
std::shared_ptr<plexus::Plugin> tool_patch_row();

// World rows: fill `fs`, `shell` and `opener` with this machine's disk, shell and desktop.
std::shared_ptr<plexus::Plugin> fs_local_row();
std::shared_ptr<plexus::Plugin> fs_readonly_row();
std::shared_ptr<plexus::Plugin> bash_local_row(ShellPtr local = nullptr);
std::shared_ptr<plexus::Plugin> opener_local_row(std::shared_ptr<plexus::Opener> opener = nullptr);

// Tool rows that act through the realm's `fs` and `shell` seams.
std::shared_ptr<plexus::Plugin> tool_fs_world_row();
std::shared_ptr<plexus::Plugin> tool_bash_world_row();
std::shared_ptr<plexus::Plugin> tool_search_world_row();
std::shared_ptr<plexus::Plugin> tool_open_file_row();

// Every row above, for a product's plugin registry.
std::vector<std::shared_ptr<plexus::Plugin>> capability_rows();

// The output-artifact store as the `output-artifacts` seam holds it at the moment of asking, from
// the mounting row's realm; never cached, and none once the realm's framework is gone.
ArtifactsPtr lazy_artifacts(const plexus::Context& ctx);

// The input-artifact store of the agent that owns the calling task's realm (else the mounting
// row's), inside the `output-artifacts` store: <store>/input-sessions/<SHA-256 of its session id>.
// None without such an agent or seam; the patch tools then refuse their calls.
ArtifactsPtr lazy_patch_store(const plexus::Context& ctx);

// The PowerShell tools offered beside `shell` when it has a PowerShell companion: `pwsh` (and
// `pwsh_start`), each under its own description; none without one.
async::Task<std::vector<kernel::ToolHandle>> powershell_host_tools(
    const capabilities::shell::sensitive_path::SensitivePaths& sensitive, ShellPtr shell, ArtifactsPtr artifacts);

// The description of the `pwsh` tool for the PowerShell named by `host`.
std::string pwsh_description(std::string_view host);

}  // namespace quorvel::harness::tool_rows
