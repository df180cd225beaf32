// Reading what a hook answered: its output as a decision, the exit-code-2 refusal, the matcher,
// and how the decisions of several hooks add up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "coding/hooks/hook_records.hpp"
#include "kernel/tool_middleware.hpp"

namespace quorvel::coding::cc_hooks {

inline constexpr std::string_view kNotADecisionWarning = "hook stdout is not a JSON decision; the hook was ignored";

// The hook's standard output as an answer, or none when it is not a JSON object; output that is
// neither JSON nor blank is logged with kNotADecisionWarning.
std::optional<HookAnswer> parse_decision(std::string_view out);

// none 0, allow 1, ask 2, deny 3, the two further variants 4.
int decision_rank(const kernel::MiddlewareDecision& decision);
// The decision of higher rank; the later one on equal rank.
kernel::MiddlewareDecision merge_decision(kernel::MiddlewareDecision earlier, kernel::MiddlewareDecision later);

// The reason of an exit code 2 without a JSON answer: the trimmed standard output, else the
// trimmed standard error; none when that text shows a broken hook command rather than a refusal.
std::optional<std::string> exit_two_reason(std::string_view out, std::string_view err);

// Absent, "" and "*" fit every tool; otherwise the matcher is a regular expression over the whole
// tool name (a plain name fits only itself). A matcher that is not a valid expression fits only
// the tool of exactly that name.
bool matcher_matches(const std::optional<std::string>& matcher, std::string_view tool_name);

// A PreToolUse answer as a decision: deny (block in any of its three forms), ask, allow or none.
kernel::MiddlewareDecision pre_tool_decision(const HookAnswer& answer, std::string_view tool_name);

// A whole PreToolUse run as a decision: its JSON answer (`answer`, as parse_decision read the
// output), else exit code 2 with a reason, else none.
kernel::MiddlewareDecision pre_tool_output_decision(const std::optional<HookAnswer>& answer, const HookOutput& output,
                                                    std::string_view tool_name);

}  // namespace quorvel::coding::cc_hooks
