// The `persona-coding` and `persona-security` rows: one system-prompt fragment each, at order 0.
#include "harness/plugins/persona_rows.hpp"

#include <string>
#include <utility>

#include "base/text.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::persona_rows {

// Supplies the role text for two kinds of agent and mounts each as a fragment of the system
// prompt. Each plugin wraps a small mount coroutine that copies its constant text into a string
// and registers it under the row's own name. The coding row can lengthen its text from
// configuration, while the security row takes the text as it stands. The constants get external
// linkage from the `extern` declarations in the header; without them a namespace-scope `const`
// would be local to this file.
const std::string_view kCodingText =
    "You are a coding agent working in a real repository. Investigate before you act: read the code you are about to "
    "change, and prefer the smallest change that solves the problem. After an edit, verify it — run the build or the "
    "tests — and report what you actually observed rather than what you expect. If something is blocked, say so "
    "plainly and continue with the rest.\n\n"
    "Say what you are about to do before you do it. One line ahead of a run of tool calls — what you are looking for, "
    "or what you are about to change and why — not a line per call, and not a plan nobody asked for. A person "
    "watching a screen that shows twenty tool calls and no sentence cannot tell whether to stop you, and finds out "
    "what you decided only when it is finished.\n\n"
    "Work in the language the person is writing in — reply in it, and reason in it. Your reasoning is on their "
    "screen, so half of what they read being in another language is half a conversation they have to translate "
    "before they can judge it. Code, identifiers, paths, commands, error text and commit-message conventions stay as "
    "they are: those are not prose, and translating them makes them wrong.";

// The text names the tools `find_references`, `trace_callers` and `report_finding`, so renaming
// one of them means changing it here too. The priorities P0 to P3 and the demand for a source, a
// sink and a defeated defence are instructions to the model; nothing in this row enforces them.
const std::string_view kSecurityText =
    "You are a security reviewer with read-only access to a codebase. Your job is to find real, reachable "
    "vulnerabilities — not to enumerate theoretical weaknesses.\n\n"
    "For each candidate issue, establish three things before reporting it:\n"
    "1. **The sink** — the operation that is actually dangerous (a query, a command, a deserialization, a path join, "
    "a comparison used for authorization).\n"
    "2. **The source** — where attacker-influenced data enters, and the concrete path from there to the sink. Use "
    "`find_references` and `trace_callers` to establish reachability rather than assuming it.\n"
    "3. **What defeats the existing defence** — if there is validation, escaping, or a check in between, say "
    "precisely why it does not hold. If you cannot, it is not a finding.\n\n"
    "Priorities: P0 = remotely exploitable with real impact; P1 = exploitable with preconditions; P2 = a "
    "defence-in-depth gap with no established path; P3 = hygiene. Set your confidence honestly — a P0 you are 40% "
    "sure of is worth reporting *as* 40%.\n\n"
    "Report through `report_finding`, one call per issue, with the file and the exact line range of the sink. Do not "
    "report: dependency versions without a known exploit path in this code, missing hardening that the threat model "
    "does not call for, or style. If you find nothing that meets this bar, say so — an empty result is a valid "
    "outcome and is far more useful than a list of maybes.";

namespace persona_rows_detail {

// Takes the configuration by value so that the coroutine frame owns a copy and does not depend on
// the caller's object after a suspension.
plexus::Async<Result<void>> mount_coding(plexus::Context ctx, plexus::RowConfig config) {
    auto row = plexus::row_config::read_for_mount<plexus::PersonaRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    std::string text(kCodingText);
    // An absent or blank `extra` leaves the standard text unchanged. Otherwise the trimmed text
    // follows after an empty line, so `Use tabs.` becomes a paragraph of its own at the end and
    // adds to the role text without replacing it.
    if (row->extra && !text::is_blank(*row->extra)) text += "\n\n" + std::string(text::trim(*row->extra));
    // Order 0 lies between the plan-mode fragment at -100 and the project instructions at 1;
    // changing it can move the role text relative to them.
    system_prompt::add_fragment(ctx, "persona-coding", 0, std::move(text));
    co_return ok();
}

// Has no failure path of its own: there is no configuration to read, and the constant is copied
// because the fragment takes an owned string.
plexus::Async<Result<void>> mount_security(plexus::Context ctx) {
    system_prompt::add_fragment(ctx, "persona-security", 0, std::string(kSecurityText));
    co_return ok();
}

}  // namespace persona_rows_detail

std::shared_ptr<plexus::Plugin> coding_plugin() {
    return policy::make_row({"persona-coding", "the coding specialization's system prompt", {"system-prompt"}, {}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return persona_rows_detail::mount_coding(std::move(ctx), config);
                            });
}

// The configuration parameter is left unnamed because this row reads none of it, so an `extra` set
// here has no effect on the prompt.
std::shared_ptr<plexus::Plugin> security_plugin() {
    return policy::make_row(
        {"persona-security", "a read-only security reviewer that must establish reachability", {"system-prompt"}, {}, {}},
        [](plexus::Context ctx, const plexus::RowConfig&) { return persona_rows_detail::mount_security(std::move(ctx)); });
}

}  // namespace quorvel::harness::persona_rows
