// The skill-only reload: a new registry from the skill folders, the catalogue prompt part
// rewritten, the agent told, warnings published.
#include "coding/runtime/skill_reload.hpp"

#include <algorithm>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "capabilities/session/context_block.hpp"
#include "capabilities/session/instructions.hpp"
#include "coding/parts/parts_services.hpp"
#include "coding/runtime/conversation_notices.hpp"
#include "coding/runtime/rebuild_binding.hpp"
#include "coding/runtime/rebuild_request.hpp"
#include "coding/runtime/start_options.hpp"

namespace quorvel::coding::runtime {

namespace skill_reload_detail {

namespace context = capabilities::session::context;

// Swaps in freshly loaded skills while the rest of the runtime's parts stay as they are.
// reload_skills_only first turns down a runtime with an MCP registry, having touched nothing.
// Otherwise load_skills gathers registry, warnings and rendered catalogue into one value on the
// blocking pool, and the results are written to the parts and the prompt registry once that work
// is back. The agent hears of it through a pending note, live events carry the warnings, and the
// reply with the current binding is sent last.
constexpr std::string_view kSkillsReloaded =
    "The person reloaded skills. Skill availability may have changed; the loaded project instructions and MCP "
    "connections were kept. Skill reload does not reload config.toml or project instruction files.";
constexpr std::string_view kInstructionsChanged =
    "[instructions] Files on disk changed; skill reload kept this session's loaded instructions. Resume the "
    "session to load the edited instructions.";
constexpr std::string_view kCatalogKey = "skills-catalog";
constexpr std::int32_t kCatalogOrder = 60;

// MCP servers keep their own tools beside the skills, and only a full rebuild reloads those.
bool uses_mcp(const parts::RuntimeParts& parts) { return parts.mcp.registry != nullptr; }

struct ReloadedSkills {
    std::shared_ptr<parts::SkillRegistry> registry;
    // Empty or blank text means there is no catalogue to show, and set_catalog then leaves the
    // prompt without one.
    std::optional<std::string> catalog;
    std::vector<std::string> warnings;
};

ReloadedSkills load_skills(const RuntimeConfig& config, const parts::PartsRequest& request,
                           const parts::PartsServices& services, const std::string& instructions) {
    ReloadedSkills loaded;
    parts::SkillDirs dirs = services.skill_dirs(config, request);
    loaded.registry = services.load_skills(dirs);
    // Plugin folders are scanned into the same registry before warnings are taken and the
    // catalogue is rendered, so both steps see the registry after the scans.
    for (const parts::PluginSkillDir& dir : request.plugin_skill_dirs) services.scan_plugin_skills(*loaded.registry, dir);
    loaded.warnings = services.take_skill_warnings(*loaded.registry);
    loaded.catalog = services.render_skills(*loaded.registry, instructions);
    return loaded;
}

void set_catalog(harness::PromptRegistry& prompts, const std::optional<std::string>& catalog) {
    // Removal comes first and without a condition: with an empty catalogue nothing is set below,
    // and the old text would otherwise stay in the prompt.
    harness::seams::remove_prompt_fragments(prompts, kCatalogKey);
    if (catalog && !text::is_blank(*catalog)) {
        harness::seams::set_prompt_fragment(prompts, std::string(kCatalogKey), kCatalogOrder, *catalog);
    }
}

// Once per session context: the person learns the files changed, not again at every reload.
void note_changed_instructions(RuntimeState& state, const parts::RuntimeParts& parts) {
    const auto& session_context = parts.session_context;
    // The mark is weak, so it does not keep an old context alive; once that context is gone, lock
    // gives null, which differs from the new context, and the notice can go out again.
    if (!session_context || state.instructions_notice_for.lock() == session_context) return;
    const auto& files = context::instructions_once(*session_context).files;
    const auto changes = context::instruction_changes(files, context::instruction_fence(*session_context));
    if (std::none_of(changes.begin(), changes.end(), [](const auto& file) { return file.changed; })) return;
    // Marked only when a change was found, so a reload that saw none leaves later ones free to
    // look again.
    state.instructions_notice_for = session_context;
    emit(state, live::Notice{std::string(kInstructionsChanged)});
}

}  // namespace skill_reload_detail

async::Task<bool> reload_skills_only(RuntimeState& state, Reply<RuntimeBinding>& reply) {
    namespace d = skill_reload_detail;
    parts::RuntimeParts& parts = *state.parts;
    if (d::uses_mcp(parts)) co_return false;
    // A runtime without loaded skills skips the load, yet still queues the note, sends the reply
    // and returns true.
    if (parts.skills_part && parts.skills_part->skills) {
        static const parts::PartsServices standin_table = parts::standin_services();
        const StartOptions* options = state.harness_kit.options.get();
        const parts::PartsServices& services =
            options && options->parts_services ? *options->parts_services : standin_table;
        const parts::PartsRequest request = options ? options->request : parts::PartsRequest{};
        std::string instructions =
            parts.session_context ? capabilities::session::context::instructions_text(*parts.session_context) : "";
        // Captures by reference: the locals live in this coroutine's frame, which stays suspended
        // until the blocking work is done.
        auto load = [&]() { return d::load_skills(state.config, request, services, instructions); };
        d::ReloadedSkills loaded = co_await async::spawn_blocking(load);
        parts.skills_part->skills = loaded.registry;
        parts.skills_part->skills_block = loaded.catalog;
        if (parts.prompt_registry) d::set_catalog(*parts.prompt_registry, loaded.catalog);
        for (std::string& warning : loaded.warnings) emit(state, live::Notice{std::move(warning)});
    }
    state.pending_notes.push_back(system_reminder(d::kSkillsReloaded));
    d::note_changed_instructions(state, parts);
    emit(state, live::OperationStarted{static_cast<std::uint8_t>(RebuildKind::Reload)});
    emit(state, live::OperationFinished{static_cast<std::uint8_t>(RebuildKind::Reload)});
    (void)reply.send(current_binding(state));
    co_return true;
}

}  // namespace quorvel::coding::runtime
