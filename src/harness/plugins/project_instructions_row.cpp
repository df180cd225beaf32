// The `project-instructions` row: the project's instruction files, found once at mount, become
// one system-prompt fragment.
#include <filesystem>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "capabilities/session/instructions.hpp"
#include "config/home.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/self_knowledge_row.hpp"
#include "harness/prompts.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::project_instructions {

namespace project_instructions_detail {

namespace fs = std::filesystem;

fs::path project_root(const plexus::InstructionsRow& row) {
    if (row.project_root) return fs::path(*row.project_root);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path() : cwd;
}

// The row's `home`, else a set QUORVEL_HOME (a blank one counts as unset), else `.quorvel` in
// the person's home folder, else `.quorvel` relative to the working directory.
fs::path home_folder(const plexus::InstructionsRow& row, const EnvSnapshot& env) {
    if (row.home) return fs::path(*row.home);
    if (auto home = env.get("QUORVEL_HOME"); home && config::home_override_is_set(*home)) return fs::path(std::string(*home));
    if (auto profile = config::profile_dir(env)) return *profile / ".quorvel";
    return ".quorvel";
}

// Takes its arguments by value: the operation may run after the caller's copies are gone.
plexus::Async<Result<void>> mount(plexus::Context ctx, plexus::RowConfig config, std::optional<EnvSnapshot> env) {
    auto row = plexus::row_config::read_for_mount<plexus::InstructionsRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    const fs::path root = project_root(*row);
    const fs::path home = home_folder(*row, env ? *env : process_env());
    // Discovery reads files and may ask git where the worktree starts.
    auto discover = [home, root] { return capabilities::session::context::discover_instruction_files(home, root).text; };
    std::string text = co_await async::spawn_blocking(std::move(discover));
    if (!text::is_blank(text)) system_prompt::add_fragment(ctx, "project-instructions", 1, std::move(text));
    co_return ok();
}

}  // namespace project_instructions_detail

std::shared_ptr<plexus::Plugin> plugin(std::optional<EnvSnapshot> env) {
    return policy::make_row({"project-instructions", "read AGENTS.md / CLAUDE.md / .quorvel.md into the prompt",
                             {"system-prompt"}, {}, {}},
                            [env = std::move(env)](plexus::Context ctx, const plexus::RowConfig& config) {
                                return project_instructions_detail::mount(std::move(ctx), config, env);
                            });
}

}  // namespace quorvel::harness::project_instructions
