// The fixed texts the todo hooks show the model, and the phrase lists of the request classifier.
#pragma once

#include <array>
#include <string_view>

namespace quorvel::coding::todo_hooks {

inline constexpr std::string_view kListHeader =
    "Current task list — the person sees it in the UI, so it needs no comment from you: never write about which item "
    "you are on or whether the list is up to date. Change it with a call only when an item actually finishes, you "
    "switch to another item, or the plan changes.";

// Starts with a newline and a dash because it continues a text placed before it, such as a header
// that has no line break at its end. The call shape with `action`, `id` and `status` also appears
// in kBeforeFinish and kStallNothingInProgress, so a change to the tool's arguments has to reach
// all three.
inline constexpr std::string_view kUpdateDiscipline =
    "\n- The MOMENT you START an item: `todowrite` with `{\"action\":\"update\",\"id\":<id>,\"status\":\"in_progress\"}`."
    "\n- The MOMENT you FINISH an item: `todowrite` with `{\"action\":\"update\",\"id\":<id>,\"status\":\"completed\"}` "
    "(do not leave a done item showing incomplete).\n- Update ONE item at a time (the `{\"action\":...}` shape) — do NOT "
    "resend the whole `todos` list for a single status change (the full list is only for the initial plan or a full "
    "re-plan).\n- Keep the list TRUE as the work moves: an item you finished is marked completed, an item the task "
    "outgrew is replaced or dropped (`todowrite` with the new full list), and an item still ahead stays open. If the "
    "work changed shape, change the list with it — a stale or inflated list is worse than a short one. Stopping is "
    "allowed; stopping with a list that no longer matches reality is not.";

// The closing clause sets the precedence: a pause, cancellation or replacement from the user
// outranks the order to continue. kBeforeFinish repeats the same rule, and the two must not drift
// apart, or the model gets conflicting orders.
inline constexpr std::string_view kKeepGoing =
    "Questions and clarifications received during this execution do not cancel the original task. Answer them and "
    "continue the remaining authorized work without announcing resumption or asking the user to say continue. An "
    "explicit pause, cancellation or replacement takes priority; wait when user input or approval is needed.";

// Offers a way out for each kind of open item: mark it completed, replace or drop it, or report a
// blocker. Without the last two, a model could read the reminder as an order to execute obsolete
// or blocked items.
inline constexpr std::string_view kBeforeFinish =
    "Before you finish: the task list still has open items. An additional question during execution does not cancel "
    "the original task: after answering, continue the remaining authorized work. Respect an explicit pause, "
    "cancellation or replacement of the task; do not continue blocked work or work awaiting user input or approval. If "
    "an item is done, mark it completed with `todowrite` (`{\"action\":\"update\",\"id\":<id>,\"status\":\"completed\"}`). "
    "If the plan changed and an item is no longer part of the task, replace or drop it. The list reflects real work, "
    "not an obligation to execute obsolete items. Do not mention this reminder, recite task-list status, announce "
    "resumption, or ask the user to say continue. Report only a real blocker or a needed decision.";

// The mildest of the three planning prompts, as it leaves the choice to the model. kEagerSignals
// leans towards a plan but still allows skipping it, while kEagerForce leaves no exception.
inline constexpr std::string_view kEagerAsk =
    "Before acting, decide whether this task benefits from a todo list. If it has multiple requests, phases, files, "
    "dependencies, ambiguity, or requires investigation plus changes, call `todowrite` now. A useful plan covers the "
    "complete request from investigation and architecture/module design through implementation and verification, with "
    "concrete outcomes a later turn can execute without re-planning. Skip it only for a genuinely simple one-step or "
    "purely informational request.";

inline constexpr std::string_view kEagerSignals =
    "This request shows strong signals of multi-step engineering work (refactor, migration, feature build, redesign). "
    "If it genuinely spans multiple files, phases, or investigation plus changes, call `todowrite` first and lay out a "
    "concrete plan — investigation, architecture/module design, implementation, verification — with outcomes a later "
    "turn can execute without re-planning. If it is actually a single, self-contained change or purely informational, "
    "skip the list and act directly.";

// Asks for the call before other tools or prose, so the plan exists before work begins.
inline constexpr std::string_view kEagerForce =
    "You MUST call `todowrite` now, before any other tool or prose. Create the complete execution plan, not placeholder "
    "items: cover investigation, architecture/module design, implementation, and verification where relevant. Each item "
    "must name a concrete outcome that a later turn can execute without re-planning.";

inline constexpr std::string_view kStallNothingInProgress =
    "Nothing has been marked in progress for a few steps. Mark the item you are working on "
    "(`{\"action\":\"update\",\"id\":<id>,\"status\":\"in_progress\"}`), or send a new list if the plan changed.";

// The array size is written out, so a new phrase needs a new count. Too small a count does not
// compile, but too large a one compiles and fills the end with empty views, and an empty phrase is
// contained in every text.
inline constexpr std::array<std::string_view, 15> kReadOnlyPhrases{
    "do not modify", "don't modify", "without changing", "read-only", "readonly", "explain only", "analysis only",
    "不要修改",      "无需修改",     "禁止修改",         "只读",      "只分析",   "仅分析",       "只解释",
    "仅解释"};
// Short stems reach further in a substring search: "architect" is also found in "architecture".
// "migration" and "migrate" both stand here because neither contains the other.
inline constexpr std::array<std::string_view, 13> kEngineeringSignals{
    "architect", "refactor", "migration", "migrate",  "redesign", "implement feature", "build feature",
    "架构",      "重构",     "迁移",      "功能开发", "新增功能", "系统改造"};
// Several entries contain a phrase from kEngineeringSignals, as "please refactor" contains
// "refactor", so one request can match both lists.
inline constexpr std::array<std::string_view, 17> kExplicitRequests{
    "please architect", "please refactor", "please migrate", "please redesign", "please implement", "please build",
    "but refactor",     "then refactor",   "请架构",         "请重构",          "请迁移",           "请实现",
    "请新增",           "请改造",          "但请重构",       "同时重构",        "并重构"};

}  // namespace quorvel::coding::todo_hooks
