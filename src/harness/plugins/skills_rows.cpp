// The `skills` and `skills-advert` rows.
#include "harness/plugins/skills_rows.hpp"

#include <filesystem>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "capabilities/skills/default_skill_dirs.hpp"
#include "capabilities/skills/skill_command_runner.hpp"
#include "capabilities/skills/use_skill.hpp"
#include "capabilities/tools/bash_tool.hpp"
#include "config/home.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/skill_auto_load.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/skills/register_skill_commands.hpp"
#include "harness/skills/skills_seam.hpp"
#include "harness/toolbox.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::skills_rows {

namespace skills_rows_detail {

namespace fs = std::filesystem;
namespace cs = capabilities::skills;

// Reads the row's config, loads the registry, then publishes it, registers the skill tools,
// installs automatic selection and registers the commands, all on the same registry. Each step
// that can fail returns its error at once, so nothing after it is set up.
plexus::Async<Result<void>> mount_skills(plexus::Context ctx, plexus::RowConfig config) {
    auto row = plexus::row_config::read_for_mount<plexus::SkillsRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    std::error_code ec;
    // The `error_code` form of `current_path` does not throw on failure; it gives an empty path,
    // which the next line turns into ".".
    fs::path project_root = row->project_root ? fs::path(*row->project_root) : fs::current_path(ec);
    if (project_root.empty()) project_root = ".";
    // The row's `home` wins over the profile directory found from the environment, and "." is used
    // when neither gives a path.
    fs::path home = row->home ? fs::path(*row->home) : config::profile_dir(process_env()).value_or(".");
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();

    // The standard directories come first and the row's own `dirs` are appended after them, in
    // config order.
    std::vector<fs::path> scanned = cs::default_skill_dirs(home, project_root, (*dirs)->project_dir_name);
    for (const std::string& dir : row->dirs) scanned.emplace_back(dir);
    // The job runs on another thread, so it owns its path lists instead of pointing into this
    // coroutine. The native list holds the user data directory and the product's directory under
    // the project root; directories added through `dirs` are scanned but not listed as native.
    auto load = [scanned = std::move(scanned), native = std::vector<fs::path>{(*dirs)->user_data_dir,
                                                                              project_root / (*dirs)->project_dir_name}] {
        cs::SharedSkillRegistry loaded = cs::registry::load_dirs(scanned);
        cs::registry::set_native_dirs(*loaded, native);
        return loaded;
    };
    // Scanning and reading files blocks, so it is moved off the thread that runs coroutines, and
    // mounting waits here for the finished registry.
    const cs::SharedSkillRegistry registry = co_await async::spawn_blocking(std::move(load));
    // Counted once at mount: the operations text keeps this number for as long as the row stays
    // mounted.
    const std::size_t count = cs::registry::skill_count(*registry);

    if (auto filled = service::fill_skills(ctx, registry); !filled) co_return std::move(filled).error();
    auto toolbox = plexus::service::require<plexus::seams::Tools>(ctx);
    if (!toolbox) co_return std::move(toolbox).error();
    if (auto registered = tools::register_tool(ctx, *toolbox, cs::skill_tools(registry)); !registered)
        co_return std::move(registered).error();
    // Automatic selection gets the same registry as the tools, along with the row's `auto_load`
    // setting, so both work from one catalogue.
    skill_auto_load::install(ctx, registry, row->auto_load);
    // A person who invokes a skill runs its embedded commands, under the shell tool's time limit.
    const cs::SkillCommandRunner runner =
        cs::shell_command_runner(project_root, std::chrono::seconds(capabilities::tools::kDefaultBashTimeout));
    if (auto registered = skills::register_skill_commands(ctx, registry, runner); !registered)
        co_return std::move(registered).error();
    operations::describe_owned(ctx, "skills", 13, operations_text(count));
    co_return ok();
}

plexus::Async<Result<void>> mount_advert(plexus::Context ctx) {
    // The lookup may give null, which counts as zero skills, so this row still mounts without a
    // catalogue.
    const cs::SharedSkillRegistry registry = service::lookup_skills(ctx);
    const std::size_t count = registry ? cs::registry::skill_count(*registry) : 0;
    // With no skills nothing is added to the system prompt. With three, the fragment starts "3
    // skill(s) are available."
    if (count > 0)
        system_prompt::add_fragment(ctx, "skills-advert", 60,
                                    std::to_string(count) +
                                        " skill(s) are available. Call `list_skills` to see them and `use_skill` to "
                                        "load one before doing work it covers.");
    co_return ok();
}

}  // namespace skills_rows_detail

// Only the count varies: for 4 the text starts "SKILLS — 4 loaded." It describes the state at
// mount, which is why it sends the reader to `list_skills` for the present one.
std::string operations_text(std::size_t count) {
    return "SKILLS — " + std::to_string(count) +
           " loaded. Markdown files, read from the standard per-project and per-user skill directories plus anything "
           "the row's `dirs` config adds. To add one, drop a markdown file in a skill directory and restart; nothing "
           "needs recompiling. `list_skills` shows what is loaded now. Static debugging workflows can be loaded before "
           "a user turn; auto-load: debugging opts in, auto-load: off opts out. The skills row auto_load:false or user "
           "[no-auto-skills] disables auto-loading. Automatic loading executes no embedded commands and grants no "
           "allowed-tools.";
}

std::shared_ptr<plexus::Plugin> skills_row() {
    return policy::make_row({"skills", "markdown skill catalog + use_skill / list_skills", {"product-dirs", "tools"},
                             {"skills", "operations", "commands"}, {"skills"}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                // `mount_skills` takes the config by value because it is a
                                // coroutine that suspends: its frame keeps a copy after this
                                // lambda's reference is gone.
                                return skills_rows_detail::mount_skills(std::move(ctx), config);
                            });
}

std::shared_ptr<plexus::Plugin> skills_advert_row() {
    return policy::make_row({"skills-advert", "tell the model how many skills are installed and how to load one", {},
                             {"skills", "system-prompt"}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig&) {
                                // The advert row has no settings, so its config is ignored.
                                return skills_rows_detail::mount_advert(std::move(ctx));
                            });
}

}  // namespace quorvel::harness::skills_rows
