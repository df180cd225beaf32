// The prompt sections of the runtime's own tools, chosen by tool name.
#include "coding/host_rows/host_tools_row.hpp"

#include <algorithm>
#include <array>

namespace quorvel::coding::host_rows {

namespace host_tool_sections_detail {

// Picks the prompt paragraphs that match the tools actually present. `host_tool_section` turns one
// tool name into a pointer into a constant table, and `host_tool_sections` applies it to a whole
// tool list, keeping each pointer once in order of first appearance. The pointers own nothing and
// stay valid for the life of the program. Two tools count as sharing a section when their pointers
// are equal, so lookups must return the table's own rows and not copies.
constexpr std::string_view kAskSection = R"txt(## ASKING THE USER:
When you reach a decision that is genuinely the USER'S to make — a preference, a confirmation, or a choice between approaches where no option is clearly correct from the code or the task — call `request_user_input` to ask instead of guessing. Prefer `single` or `multiple` with concrete `options` when you can enumerate the choices; use `text` for an open answer. Ask ONLY for what you genuinely cannot decide, look up, or verify yourself — never for something the code, the task, or a quick check already answers. Keep each question focused. When the user EXPLICITLY asks you to recommend, compare, or give them options to pick from (for example 'recommend a few X for me to choose', 'let me pick', 'let me select', '让我勾选', '选一个'), that request itself IS a decision that is theirs to make: enumerate the concrete options via `single` or `multiple` (use `multiple` when they may want to select several) so they choose in the UI, instead of writing the list out as prose. If you have MORE THAN ONE question for the user at this point, put them ALL into ONE `request_user_input` call's `questions` array — do NOT make several `request_user_input` calls in the same turn, and never write a multiple-choice question as prose; the user answers them together in one form. Never ask the user to type a secret (password, API key, token) into the prompt — those come from the environment or a secrets store, not a question. When a loaded skill is driving a round of clarifying, interview-style questions to refine a design, surface ITS questions through this tool too: use `single` or `multiple` with concrete `options` for choice questions and `text` for an open answer, so the user answers in the UI instead of reading a prose question. The 'ask sparingly, only for what you cannot decide yourself' guidance above governs YOUR OWN unprompted ad-hoc questions; it does not constrain a skill's structured interview, nor a choice the user explicitly asked you to offer.)txt";

// Names the same four tools as `kVerrowTools` below. A renamed tool has to change in both places,
// or the prompt would send the model to a name that does not exist.
constexpr std::string_view kVerrowSection = R"txt(## VERROW TOOLS:
For Verrow repository, pull-request, and issue operations, prefer the dedicated `verrow_repo`, `verrow_pr`, and `verrow_issue` tools (and `verrow_api` for any other Verrow REST endpoint). If their schemas are absent, use `builtin_search` first. They obtain the current OAuth credential internally and preserve the approval boundary. Never read Verrow auth files or print access tokens, and never pass a credential through `bash`/`curl`. Read-only, unauthenticated public API queries via bash are fine when you just need to look something up.)txt";

constexpr std::string_view kCodeReviewSection = R"txt(## CODE REVIEW:
When the user asks to review code, a diff, staged changes, a commit, or a branch range and the `code_review` tool is available, call it before writing the review. Pass the requested scope and path filters directly to that tool; do not pre-review the diff with ordinary read/search tools. The reviewer is read-only. Do not claim it fixed files or posted comments.)txt";

// One paragraph covers all tools with the `subagent_` prefix, so `<name>` stays a literal
// placeholder and is not filled in per tool.
constexpr std::string_view kExternalSubagentsSection = R"txt(## EXTERNAL AGENT SUBAGENTS:
One or more `subagent_<name>` tools may be available: each delegates a self-contained task to an external coding agent (e.g. Codex, Claude Code) running in a SEPARATE process with NO access to this conversation. Use one for a well-scoped subtask you want a second agent to handle; pass ONE detailed, standalone `prompt` that includes all needed context (paths, constraints, acceptance criteria). Treat the returned text as that agent's final answer and verify it yourself before relying on it. Prefer the in-project tools for ordinary work; reach for an external subagent only when its distinct capability is the point.)txt";

// `host_tool_section` addresses these rows by position, 0 to 3, so inserting or reordering a row
// means changing the indexes there too. The number in the third column is not unique, as two rows
// carry 57, and cannot serve as a key.
constexpr std::array<HostToolSection, 4> kSections{{
    {"ask", "host-tool-ask", 56, kAskSection},
    {"verrow", "host-tool-verrow", 57, kVerrowSection},
    {"code-review", "host-tool-code-review", 58, kCodeReviewSection},
    {"external-subagents", "host-tool-external-subagents", 57, kExternalSubagentsSection},
}};

constexpr std::array<std::string_view, 4> kVerrowTools{"verrow_repo", "verrow_pr", "verrow_issue", "verrow_api"};

}  // namespace host_tool_sections_detail

// Returns null for a tool without a section, such as `bash`; callers must test for that.
const HostToolSection* host_tool_section(std::string_view tool_name) {
    namespace d = host_tool_sections_detail;
    if (tool_name == "request_user_input") return &d::kSections[0];
    // All four names lead to the same row, which lets the list function collapse them into one
    // section.
    if (std::find(d::kVerrowTools.begin(), d::kVerrowTools.end(), tool_name) != d::kVerrowTools.end())
        return &d::kSections[1];
    if (tool_name == "code_review") return &d::kSections[2];
    // The only prefix match. `subagent_codex` and `subagent_local` share the last row, while plain
    // `subagent` lacks the underscore and gets none.
    if (tool_name.starts_with("subagent_")) return &d::kSections[3];
    return nullptr;
}

// The result follows the order of the tools, not that of the table. For `verrow_pr`, `bash`,
// `request_user_input`, `verrow_api` it holds row 1 and then row 0: `bash` has no section and the
// last tool repeats row 1.
std::vector<const HostToolSection*> host_tool_sections(const std::vector<kernel::ToolHandle>& tools) {
    std::vector<const HostToolSection*> sections;
    for (const kernel::ToolHandle& tool : tools) {
        // A null handle is treated like a tool without a section, so it is skipped rather than
        // dereferenced.
        const HostToolSection* section = tool ? host_tool_section(tool->name()) : nullptr;
        // Compares addresses, not text. The linear search stays short because the list can never
        // hold more than the table's four rows.
        if (section && std::find(sections.begin(), sections.end(), section) == sections.end())
            sections.push_back(section);
    }
    return sections;
}

}  // namespace quorvel::coding::host_rows
