// Names and generations of runtime commands.
#include "coding/runtime/runtime_command.hpp"

#include <array>

namespace quorvel::coding::runtime {

namespace runtime_command_detail {
// Turns a command's tag into a printable name and reads the generation out of whichever request a
// command holds. The names are looked up by variant index, so their order must follow
// RuntimeCommandVariant. Too many entries fail to compile, but too few would leave empty names at
// the end.
constexpr std::array<std::string_view, kRuntimeCommandCount> kCommandNames = {
    "ListGoalQuestions", "GoalAnswerOutcome", "ContextRequest", "Release", "Deliver", "AnswerQuestion",
    "ResolvePolicyIntervention", "RequestSnapshot", "Stop", "PauseGoal", "SwitchMode", "ContextReport",
    "CurrentMode", "ApplyModePreferences", "CurrentConfig", "TurnModel", "CurrentModel", "AwaitMcpStartup",
    "McpCatalog", "McpServerInfo", "AutoApproveMcpTool", "McpStatus", "McpServerStatus", "McpServerCommand",
    "McpTrust", "ToolAvailability", "ProviderHandle", "ToggleTools", "AddNote", "Reconfigure",
    "DeactivateProvider", "Rebuild", "PendingPolicyIntervention", "CommitUndo", "RewindPoints", "PrepareRewind",
    "GoalAndLoopStatus", "DetachedQuery", "FollowUp", "TaskSpecs", "ImportPatch", "WorkspaceChanges",
    "RewindCheckpoint", "FinishRewind", "ReplaceConversation", "GoalReport", "RecheckGoal", "StartGoal",
    "SetGoalRoundCap", "ClearGoal", "StartLoop", "ClearLoop"};

// Matches on the member's name alone, so a new command takes part by declaring `generation`.
template <typename T>
concept HasGeneration = requires(const T& t) { t.generation; };
}  // namespace runtime_command_detail

std::optional<std::uint64_t> RuntimeCommand::generation() const {
    return std::visit(
        [](const auto& r) -> std::optional<std::uint64_t> {
            // Must be `if constexpr`: a plain `if` would not compile for alternatives without the
            // member.
            if constexpr (runtime_command_detail::HasGeneration<std::decay_t<decltype(r)>>) return r.generation;
            else return std::nullopt;
        },
        request);
}

// Tag 51 gives "ClearLoop"; 52 and above give an empty view.
std::string_view runtime_command_name(std::uint8_t tag) {
    return tag < kRuntimeCommandCount ? runtime_command_detail::kCommandNames[tag] : std::string_view();
}

}  // namespace quorvel::coding::runtime
