// Building the context report from the runtime's parts and its live tree.
#include "coding/runtime/context_report.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/toml/record.hpp"
#include "base/toml/value.hpp"
#include "capabilities/session/context_block.hpp"
#include "capabilities/skills/skill_registry.hpp"
#include "coding/persona/persona_row.hpp"
#include "coding/runtime/persona_config.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "harness/seams.hpp"
#include "plexus/core.hpp"

namespace quorvel::coding::runtime {

namespace context_report_detail {

// Answers a request for the context report with figures, session details, skills and instruction
// files, and adds the prompt view from the live tree when asked. The request gets one reply on
// each path: unavailable without parts, busy when its generation is not the current one, otherwise
// the finished report. Pieces the runtime does not have leave their fields at the defaults instead
// of failing the request. Counts too large for 32 bits are held at the maximum, so they cannot
// wrap round to small ones.
std::uint32_t clamp_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

void add_harness_view(const plexus::App& app, ContextReportAnswer& report) {
    // Without a core the persona's source is left out along with the prompt texts.
    if (!app.core) return;
    if (auto prompts = harness::service::lookup_system_prompt(*app.core, plexus::kRootRealm)) {
        report.prompt_fragments = *prompts->fragments.read();
        report.persona_text = harness::seams::prompt_fragment_text(*prompts, persona::kPersonaRowId);
    }
    for (const plexus::RowEntry& entry : app.entries) {
        if (entry.id != persona::kPersonaRowId) continue;
        if (auto source = persona_source_of(entry)) {
            report.persona_source = std::move(source->first);
            report.appended = source->second;
        }
        // The first persona row decides: if its configuration cannot be read, the source fields
        // keep their defaults and no later row is tried.
        break;
    }
}

}  // namespace context_report_detail

// An empty row configuration means the host supplied the persona; this is settled first, before
// the table is dereferenced. A configuration that cannot be converted or decoded gives nothing,
// which keeps it apart from "builtin".
std::optional<std::pair<std::string, bool>> persona_source_of(const plexus::RowEntry& entry) {
    if (entry.config.empty()) return std::pair<std::string, bool>("host", false);
    auto json = toml::read_json(*entry.config.table());
    if (!json) return std::nullopt;
    auto config = decode_persona_config(*json);
    if (!config) return std::nullopt;
    const bool appended = config->prompt_overrides.append.has_value();
    // The order sets the precedence: with both a replacement and a system prompt, the answer is
    // "explicit". An appended text does not change the source and is reported beside it, so a
    // system prompt with an addition gives "config" and true.
    if (config->prompt_overrides.replace) return std::pair<std::string, bool>("explicit", appended);
    if (config->system_prompt) return std::pair<std::string, bool>("config", appended);
    return std::pair<std::string, bool>("builtin", appended);
}

void answer_context_report(RuntimeState& state, command::ContextReport& request) {
    namespace d = context_report_detail;
    if (!state.parts) {
        (void)request.reply.send(RuntimeError::unavailable());
        return;
    }
    // A request carrying another generation's number was made against a different state of the
    // agent, so it is turned away before anything is collected.
    if (request.generation != state.generation) {
        (void)request.reply.send(RuntimeError::busy());
        return;
    }
    auto report = std::make_shared<ContextReportAnswer>();
    report->context_window = d::clamp_u32(state.config.settings.context_window);
    report->context_used = state.context_cell.set ? d::clamp_u32(state.context_cell.value) : 0;
    // A window of zero would divide by zero, so it counts as unfilled. Otherwise 50000 used of
    // 200000 gives 0.25; the ratio is not capped, and use beyond the window gives more than 1.
    report->fill = report->context_window == 0 ? 0.0F
                                               : static_cast<float>(report->context_used) /
                                                     static_cast<float>(report->context_window);
    if (request.harness_view != 0 && state.app) d::add_harness_view(*state.app, *report);

    const parts::RuntimeParts& parts = *state.parts;
    report->working_dir = state.config.settings.working_dir;
    report->session_id = parts.session.session_id;
    // The part can exist without a registry, so both pointers are tested before the skills are
    // read.
    if (parts.skills_part && parts.skills_part->skills) {
        const auto& skills = *parts.skills_part->skills;
        report->skills = skills.all_skills();
        report->skill_dirs = skills.configured_dirs();
        report->skill_diagnostics = skills.diagnostics();
    }
    if (parts.session_context)
        report->instruction_files = capabilities::session::context::instructions_once(*parts.session_context).files;
    (void)request.reply.send(Shared<ContextReportAnswer>(std::move(report)));
}

}  // namespace quorvel::coding::runtime
