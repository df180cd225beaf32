// The coding session's skill rows.
#include "coding/host_rows/skills_host_rows.hpp"

#include "base/text.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "capabilities/skills/render_available.hpp"
#include "capabilities/skills/skill_command_runner.hpp"
#include "capabilities/skills/use_skill.hpp"
#include "capabilities/tools/bash_tool.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/skill_auto_load.hpp"
#include "harness/prompts.hpp"
#include "harness/request_tail.hpp"
#include "harness/seams.hpp"
#include "harness/skills/skills_command.hpp"
#include "harness/skills/skills_seam.hpp"
#include "harness/toolbox.hpp"
#include "plexus/config_record.hpp"

namespace quorvel::coding::host_rows {

namespace skills_host_detail {

namespace cs = capabilities::skills;
using harness::LlmRequest;
using harness::LlmRequestChain;
using harness::LlmResult;

// Publishes the runtime's skill registry to the harness, with two separate rows that steer a model
// towards the catalogue. The host mount reads its options first, then fills the skills seam,
// registers the tools and adds the catalogue text, auto-loading and the `skills` command; a step
// that reports an error ends the mount there. The inline row and the request handler share no
// state with it directly: they look the registry up in the seam and do nothing when they find
// none.
struct SkillsHostOptions {
    bool auto_load = true;

    static constexpr std::string_view kName = "Options";
    template <class F>
    static void fields(F& f) {
        f("auto_load", &SkillsHostOptions::auto_load);
    }
};

// Starts with a line break because the directory list before it ends without one, and ends with
// one so that the next sentence gets its own line.
constexpr std::string_view kSkillFormat =
    "\nThe file starts with frontmatter, one `key: value` per line:\n---\nname: <name>   (letters, digits, `-`, `_`; "
    "defaults to the directory or file name)\ndescription: <when to use it — this is what gets it chosen>\n"
    "allowed-tools: [Bash, read_file]  (optional tool preauthorization)\n---\nthen the instructions. `$ARGUMENTS` in "
    "them is replaced by what the skill was invoked with. A file whose name is invalid is skipped with its path and "
    "reason reported as a loading warning.\n";

constexpr std::string_view kToolsSentence =
    "`list_skills` shows what is loaded; `use_skill` loads one. The skills-host row can statically auto-load one "
    "eligible debugging workflow before a real user turn; auto-load: debugging opts a skill in, auto-load: off opts it "
    "out. Its auto_load:false row setting or a user [no-auto-skills] directive disables automatic loading. Automatic "
    "context never executes embedded commands or grants allowed-tools.";

plexus::Async<Result<void>> mount_host(plexus::Context ctx, plexus::RowConfig config,
                                       std::shared_ptr<const SkillsHostBinding> binding) {
    auto options = plexus::row_config::read_for_mount<SkillsHostOptions>(ctx, config, "skills-host: ");
    if (!options) co_return std::move(options).error();
    const cs::SharedSkillRegistry registry = binding->registry;
    // Operations are optional: without them the row still mounts, just with no description.
    if (harness::service::lookup_operations(ctx.core(), ctx.realm())) {
        // Captures both shared handles by value, as the text may be asked for after this coroutine
        // has finished. The registry is read when the callback runs, not here.
        auto text = [registry, binding](const plexus::Context&) -> std::optional<std::string> {
            return skills_description(*registry, *binding);
        };
        harness::operations::describe_with(ctx, harness::DescriptionKind::Knob, "skills", 13, std::move(text));
    }
    if (auto filled = harness::service::fill_skills(ctx, registry); !filled) co_return std::move(filled).error();
    // Unlike operations and commands, the toolbox is required, and the mount fails without it.
    auto toolbox = plexus::service::require<plexus::seams::Tools>(ctx);
    if (!toolbox) co_return std::move(toolbox).error();
    if (auto registered = harness::tools::register_tool(ctx, *toolbox, cs::skill_tools(registry)); !registered)
        co_return std::move(registered).error();
    // An absent or blank catalogue adds no fragment. mount_inline uses the same fragment name and
    // number for its own rendering.
    if (binding->catalog && !text::is_blank(*binding->catalog))
        harness::system_prompt::add_fragment(ctx, "skills-catalog", 60, *binding->catalog);
    harness::skill_auto_load::install(ctx, registry, options->auto_load);
    // A `skills` command that is already registered stays in place, and without a command table
    // this step is skipped.
    if (auto commands = harness::service::lookup_commands(ctx.core(), ctx.realm());
        commands && !harness::commands::contains(*commands, "skills")) {
        std::error_code ec;
        // The working directory is taken once, at mount. With the error code overload a failed
        // lookup yields an empty path instead of an exception.
        cs::SkillCommandRunner runner = cs::shell_command_runner(
            std::filesystem::current_path(ec), std::chrono::seconds(capabilities::tools::kDefaultBashTimeout));
        if (auto registered = harness::commands::register_command(ctx, harness::skills_command::make(registry, std::move(runner)));
            !registered)
            co_return std::move(registered).error();
    }
    co_return ok();
}

// Renders the catalogue once from the registry in the seam, so the registry has to be filled
// before this runs. With none there the mount succeeds and adds nothing.
plexus::Async<Result<void>> mount_inline(plexus::Context ctx) {
    const cs::SharedSkillRegistry registry = harness::service::lookup_skills(ctx);
    if (!registry) co_return ok();
    if (std::optional<std::string> catalog = cs::skills_render_available(*registry, "");
        catalog && !text::is_blank(*catalog))
        harness::system_prompt::add_fragment(ctx, "skills-catalog", 60, std::move(*catalog));
    co_return ok();
}

// Appends the reminder to the request at turn 1, step 1, and passes each request on to the next
// handler, changed or not. Step 2 of turn 1 and step 1 of turn 2 go through as they came.
class SkillFirst final : public plexus::ChainHandler<LlmRequestChain> {
public:
    explicit SkillFirst(plexus::Context row) : row_(std::move(row)) {}

    plexus::Async<LlmResult> call(LlmRequest payload, plexus::Next<LlmRequestChain> next) override {
        if (payload.turn == 1 && payload.step == 1) {
            // A context carried by the request wins; the row's own is only the fallback given to
            // current_or.
            const plexus::Context ctx = payload.context ? *payload.context : plexus::context::current_or(row_);
            auto llm = plexus::service::lookup<plexus::seams::Llm>(ctx);
            const cs::SharedSkillRegistry registry = harness::service::lookup_skills(ctx);
            // The backend is tested before its model is read. An empty registry gets no reminder,
            // since there would be no listed skill to check.
            if (llm && llm->backend() && is_weak_model(llm->backend()->model()) && registry &&
                cs::registry::skill_count(*registry) > 0)
                harness::request::push_tail_message(payload.request, std::string(kSkillFirstReminder));
        }
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }

private:
    plexus::Context row_;
};

}  // namespace skills_host_detail

// Puts the text together in a fixed order: count, directories with the file format, where new
// skills go, plugin sources, tools. With 3 skills and no directories of either kind the result is
// just "SKILLS — 3 loaded. This runtime was started without skill directories."
std::string skills_description(const harness::skills::SkillRegistry& registry, const SkillsHostBinding& binding) {
    namespace d = skills_host_detail;
    std::string out = "SKILLS — " + std::to_string(capabilities::skills::registry::skill_count(registry)) + " loaded.";
    const std::vector<std::filesystem::path> dirs = capabilities::skills::registry::configured_dirs(registry);
    if (!dirs.empty()) {
        out += " A skill is `<name>/SKILL.md` (with any files it uses beside it), or a single `<name>.md`, inside one "
               "of these directories, scanned in this order — a later one's skill replaces an earlier one's of the "
               "same name:";
        for (const std::filesystem::path& dir : dirs) out += "\n  " + dir.string();
        out += d::kSkillFormat;
    }
    if (dirs.empty() && binding.plugin_skill_dirs.empty()) return out + " This runtime was started without skill directories.";
    // The sentence offers a choice between two folders, so it is left out unless both are known.
    if (binding.project_skill_dir && binding.user_skill_dir)
        out += "To add a skill for the person, write it under `" + binding.project_skill_dir->string() +
               "` for this project or `" + binding.user_skill_dir->string() +
               "` for every project — ask which if they did not say. ";
    out += "A new session loads it; in the terminal UI, `/plugin reload` loads it into this one.\n";
    if (!binding.plugin_skill_dirs.empty()) {
        // The separator goes in only when something already stands before it: directories a and b
        // give "a, b".
        std::string joined;
        for (const std::filesystem::path& dir : binding.plugin_skill_dirs)
            joined += (joined.empty() ? "" : ", ") + dir.string();
        out += "Installed plugins' skills are loaded as `<plugin>:<skill>`, from: " + joined + ".\n";
    }
    return out + std::string(d::kToolsSentence);
}

// The match may sit anywhere in the name, so a prefix or version makes no difference:
// "org/Qwen-7B" counts as weak.
bool is_weak_model(std::string_view model) {
    const std::string lowered = text::ascii_lower(model);
    return lowered.find("deepseek") != std::string::npos || lowered.find("qwen") != std::string::npos;
}

// mount_host reads the binding and its registry without a null test, so the caller has to supply
// both.
std::shared_ptr<plexus::Plugin> skills_host_row(std::shared_ptr<const SkillsHostBinding> binding) {
    return harness::policy::make_row(
        {"skills-host", "the skill catalog the coding runtime loaded, plugin skills included", {"tools", "system-prompt"},
         {"operations", "commands"}, {"skills"}},
        [binding = std::move(binding)](plexus::Context ctx, const plexus::RowConfig& config) {
            return skills_host_detail::mount_host(std::move(ctx), config, binding);
        });
}

std::shared_ptr<plexus::Plugin> skill_catalog_inline_row() {
    return harness::policy::make_row(
        {"skill-catalog-inline", "list the installed skills in the system prompt, not just their count", {}, {}, {}},
        [](plexus::Context ctx, const plexus::RowConfig&) { return skills_host_detail::mount_inline(std::move(ctx)); });
}

std::shared_ptr<plexus::Plugin> skill_first_row() {
    return harness::policy::make_row(
        {"skill-first", "make a weak model check the skill catalog before it starts exploring", {}, {}, {}},
        [](plexus::Context ctx, const plexus::RowConfig&) -> plexus::Async<Result<void>> {
            harness::event::on_request_pipeline(ctx, std::make_shared<skills_host_detail::SkillFirst>(ctx));
            co_return ok();
        });
}

}  // namespace quorvel::coding::host_rows
