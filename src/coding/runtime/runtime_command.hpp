// RuntimeCommand: the requests a front end sends a running runtime through its handle's command
// channel, each with the one-shot reply it is answered on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/result.hpp"
#include "capabilities/tools/user_input.hpp"
#include "config/json_value.hpp"
#include "coding/runtime/live_event.hpp"
#include "coding/runtime/runtime_error.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::provider {
// Defines the messages a front end queues to a runtime: one struct per operation, gathered in a
// variant whose index is the tag. The sender makes a one-shot pair, puts the sending half in
// `reply`, queues the command and waits on the receiving half; three commands carry no reply, so
// their sender gets no answer this way. Commands are filled by position in runtime_control.cpp, so
// reordering fields here changes what those initializers mean. Many answers travel as shared
// pointers to types that are only declared here, which keeps their definitions out of this header.
class Provider;
}  // namespace quorvel::capabilities::provider

namespace quorvel::capabilities::session {
struct RewindPoint;
namespace rewind {
struct RewindReceipt;
}  // namespace rewind
}  // namespace quorvel::capabilities::session

namespace quorvel::coding::runtime {

struct RuntimeConfig;

// Records of requests whose handlers are not built yet; they travel as shared handles.
struct GoalQuestion;
struct ContextReportAnswer;
struct McpCatalogAnswer;
struct McpServerInfoAnswer;
struct AutoApproveOutcome;
struct McpStatusAnswer;
struct McpServerStatusAnswer;
struct McpServerCommandAnswer;
struct ToolAvailabilityList;
struct RebuildRequest;
struct PolicyInterventionRecord;
struct UndoPlan;
struct UndoCommitRequest;
struct UndoCommitAnswer;
struct RewindListing;
using RewindPoint = capabilities::session::RewindPoint;
class RewindTransaction;
using RewindReceipt = capabilities::session::rewind::RewindReceipt;
struct GoalAndLoopStatusAnswer;
struct AccountUsageAnswer;
struct WorkspaceChangesAnswer;
struct ConversationReplacement;
struct HeldTurnHandle;
struct ModePreferences;
struct JsonAnswer;

// What the runtime itself says: a value or its error. Waiting on the one-shot adds another Result
// around this one, so a dropped reply and an answered error stay distinguishable.
template <typename T>
using RuntimeAnswer = Result<T, RuntimeError>;
template <typename T>
using Reply = async::OneshotSender<RuntimeAnswer<T>>;
// Points to const, so holders on both sides of the channel can read one record without changing it
// through this pointer. T may be incomplete here, but code that creates or reads a record needs
// its full definition.
template <typename T>
using Shared = std::shared_ptr<const T>;

// Declared early because some commands below hold a RuntimeCommandSender while RuntimeCommand is
// itself built from those commands; holding the sender through a shared pointer breaks that
// circle.
struct RuntimeCommand;
using RuntimeCommandSender = async::Sender<RuntimeCommand>;

// How a delivered input was taken.
enum class DeliverDisposition : std::uint8_t { NewTurn = 0, Steered = 1, PicturesNotRead = 2 };

struct DeliverReceipt {
    DeliverDisposition disposition = DeliverDisposition::NewTurn;
    std::uint64_t generation = 0;
    std::uint64_t turn = 0;
    bool operator==(const DeliverReceipt&) const = default;
};

// The snapshot answer: the conversation, the session snapshot and the conversation revision.
using SharedConversation = std::shared_ptr<const std::vector<kernel::Message>>;

// The revision belongs with the conversation: recheck_goal sends both back in one RecheckGoal, so
// a change to how either is filled affects that request too.
struct SnapshotAnswer {
    SharedConversation conversation;
    std::shared_ptr<const kernel::SessionSnapshot> session;
    std::uint64_t revision = 0;
};

struct CurrentModelAnswer {
    std::string provider;
    std::optional<std::string> reasoning_effort;
    bool operator==(const CurrentModelAnswer&) const = default;
};

namespace command {

// The reply is a bare one-shot sender, not a Reply, so dropping it is the only way to signal
// failure. An empty vector is a successful answer with no questions.
struct ListGoalQuestions {  // 0: the reply has no error form
    async::OneshotSender<std::vector<Shared<GoalQuestion>>> reply;
};
// `outcome` is input, itself a success or an error, being reported to the runtime; `reply`
// separately answers whether that report was taken.
struct GoalAnswerOutcome {  // 1
    std::uint64_t generation = 0;
    std::uint64_t question_id = 0;
    RuntimeAnswer<void> outcome;
    Reply<void> reply;
};
struct ContextRequest {  // 2: no reply
    std::uint64_t generation = 0;
    std::string text;
};
struct Release {  // 3: no reply; the sender waits for the exit record
    std::uint64_t generation = 0;
};
// `first_round_of` stands after `reply` and has a default, so positional initializers that end at
// the reply still compile and leave it unset.
struct Deliver {  // 4
    std::uint64_t generation = 0;
    std::optional<std::pair<std::string, std::string>> slash_command;  // name, arguments
    std::optional<std::string> metadata;
    std::optional<std::string> client_input_id;
    std::optional<std::string> origin;
    std::optional<std::string> session_id;
    std::string text;
    std::vector<kernel::ImageContent> images;
    Reply<DeliverReceipt> reply;
    // The goal or loop whose first round this is: by the time it is handled that one may be gone.
    std::optional<std::uint64_t> first_round_of = std::nullopt;
};
// `json_answer` distinguishes unset from JSON null: unset means `answer` counts, while an optional
// that holds JSON null replaces it. answer_question in runtime_control.cpp fills just the first
// four fields and so uses `answer`.
struct AnswerQuestion {  // 5
    std::uint64_t generation = 0;
    std::uint64_t question_id = 0;
    capabilities::tools::UserInputResponse answer;
    Reply<void> reply;
    // Sent as it is in place of `answer`: an approval's answer, or JSON null for no answer.
    std::optional<config::JsonValue> json_answer = std::nullopt;
};
// `action` is a raw byte that resolve_policy_intervention passes on unchecked, so a value out of
// range is first met by whoever handles the command.
struct ResolvePolicyIntervention {  // 6
    std::uint64_t generation = 0;
    std::uint64_t intervention_id = 0;
    std::uint8_t action = 0;
    Reply<void> reply;
};
struct RequestSnapshot {  // 7
    std::uint64_t generation = 0;
    Reply<SnapshotAnswer> reply;
};
struct Stop {  // 8
    std::uint64_t generation = 0;
    Reply<void> reply;
};
struct PauseGoal {  // 9
    std::uint64_t generation = 0;
    Reply<void> reply;
};
struct SwitchMode {  // 10
    std::uint64_t generation = 0;
    std::uint8_t mode = 0;
    Reply<void> reply;
};
struct ContextReport {  // 11
    std::uint64_t generation = 0;
    std::uint8_t harness_view = 0;
    Reply<Shared<ContextReportAnswer>> reply;
};
struct CurrentMode {  // 12
    std::uint64_t generation = 0;
    Reply<std::uint8_t> reply;
};
struct ApplyModePreferences {  // 13
    std::uint64_t generation = 0;
    Shared<ModePreferences> preferences;
    Reply<void> reply;
};
// The configuration comes back through a pointer to non-const, unlike the Shared answers, so a
// change made through it is seen by everyone holding the same object.
struct CurrentConfig {  // 14
    std::uint64_t generation = 0;
    Reply<std::shared_ptr<RuntimeConfig>> reply;
};
// There are three outcomes to tell apart: an error, a success without a record and a success with
// one. It has no generation, so RuntimeCommand::generation() gives none.
struct TurnModel {  // 15
    Reply<std::optional<TurnRecord>> reply;
};
struct CurrentModel {  // 16
    std::uint64_t generation = 0;
    Reply<CurrentModelAnswer> reply;
};
// Coarser chrono durations convert to nanoseconds by themselves: 2 seconds becomes 2,000,000,000.
// A bare integer does not convert, which guards against mixing up units.
struct AwaitMcpStartup {  // 17
    std::uint64_t generation = 0;
    std::chrono::nanoseconds duration{0};
    Reply<void> reply;
};
struct McpCatalog {  // 18
    std::uint64_t generation = 0;
    Reply<Shared<McpCatalogAnswer>> reply;
};
struct McpServerInfo {  // 19
    std::uint64_t generation = 0;
    std::string server;
    Reply<Shared<McpServerInfoAnswer>> reply;
};
struct AutoApproveMcpTool {  // 20
    std::uint64_t generation = 0;
    std::string tool;
    Reply<Shared<AutoApproveOutcome>> reply;
};
struct McpStatus {  // 21
    std::uint64_t generation = 0;
    Reply<Shared<McpStatusAnswer>> reply;
};
struct McpServerStatus {  // 22
    std::uint64_t generation = 0;
    std::string server;
    Reply<Shared<McpServerStatusAnswer>> reply;
};
struct McpServerCommand {  // 23
    // Being static, this is not part of the aggregate, so positional initializers still begin with
    // `generation`.
    static constexpr std::uint8_t kCancelReconnect = 1;
    std::uint64_t generation = 0;
    std::uint8_t operation = 0;
    std::string server;
    Reply<Shared<McpServerCommandAnswer>> reply;
};
struct McpTrust {  // 24
    std::uint64_t generation = 0;
    std::uint8_t tell_model = 0;
    Reply<void> reply;
};
struct ToolAvailability {  // 25
    std::uint64_t generation = 0;
    Reply<Shared<ToolAvailabilityList>> reply;
};
// Hands out the provider object itself rather than a description of it; the receiver shares
// ownership and can call its non-const members.
struct ProviderHandle {  // 26
    std::uint64_t generation = 0;
    Reply<std::shared_ptr<capabilities::provider::Provider>> reply;
};
struct ToggleTools {  // 27
    std::uint64_t generation = 0;
    std::uint8_t on = 0;
    std::string pattern;
    Reply<Shared<ToolAvailabilityList>> reply;
};
struct AddNote {  // 28
    std::uint64_t generation = 0;
    std::string text;
    Reply<void> reply;
};
// Takes a pointer to const, to which the pointer answered by CurrentConfig converts implicitly.
// The object is shared rather than copied, so the sender should not go on changing it through
// another pointer.
struct Reconfigure {  // 29
    std::uint64_t generation = 0;
    std::shared_ptr<const RuntimeConfig> config;
    Reply<std::uint64_t> reply;
};
struct DeactivateProvider {  // 30
    std::uint64_t generation = 0;
    ProviderUnavailableReason reason = ProviderUnavailableReason::NotConfigured;
    Reply<std::uint64_t> reply;
};
// The answer is a RuntimeBinding, yet a caller may need no more than success: switch_working_dir
// checks for an error and drops the value.
struct Rebuild {  // 31
    std::uint64_t generation = 0;
    Shared<RebuildRequest> request;
    Reply<RuntimeBinding> reply;
};
// Nothing pending can be answered as a successful null pointer, so test the pointer as well as the
// result before reading the record.
struct PendingPolicyIntervention {  // 32
    Reply<Shared<PolicyInterventionRecord>> reply;
};
struct CommitUndo {  // 33
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    Shared<UndoCommitRequest> request;  // the plan, the expected snapshot, the optional turn id
    Reply<Shared<UndoCommitAnswer>> reply;
};
struct RewindPoints {  // 34
    std::uint64_t generation = 0;
    Reply<Shared<RewindListing>> reply;
};
struct PrepareRewind {  // 35
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::uint64_t turn_id = 0;
    Reply<Shared<UndoPlan>> reply;
};
struct GoalAndLoopStatus {  // 36
    std::uint64_t generation = 0;
    Reply<Shared<GoalAndLoopStatusAnswer>> reply;
};
struct DetachedQuery {  // 37
    std::uint64_t generation = 0;
    std::uint8_t option = 0;
    Reply<Shared<AccountUsageAnswer>> reply;
};
struct FollowUp {  // 38
    std::uint64_t generation = 0;
    std::optional<std::string> session_id;
    std::string text;
    Reply<Shared<JsonAnswer>> reply;
};
struct TaskSpecs {  // 39
    std::uint64_t generation = 0;
    std::string session_id;
    std::string arguments;
    Reply<Shared<JsonAnswer>> reply;
};
struct ImportPatch {  // 40
    std::uint64_t generation = 0;
    std::string session_id;
    std::string patch;
    Reply<std::string> reply;
};
struct WorkspaceChanges {  // 41
    std::uint64_t generation = 0;
    std::uint8_t mode = 0;
    std::optional<std::string> path;
    Reply<Shared<WorkspaceChangesAnswer>> reply;
};
// The one command with a generation where that is not the first field. In a positional initializer
// a small constant meant as the generation, such as 3, would land in `code_only` without a compile
// error, so keep to this order.
struct RewindCheckpoint {  // 42
    std::uint8_t code_only = 0;
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::shared_ptr<RuntimeCommandSender> sender;
    std::shared_ptr<const kernel::SessionSnapshot> target;
    Shared<RewindPoint> point;
    Reply<std::shared_ptr<RewindTransaction>> reply;
};
struct FinishRewind {  // 43
    std::uint64_t generation = 0;
    std::uint8_t outcome = 0;  // 0 commit, 1 compensation, 2 recovery
    Shared<RewindReceipt> receipt;
    Reply<void> reply;
};
struct ReplaceConversation {  // 44
    std::uint64_t generation = 0;
    Shared<ConversationReplacement> replacement;
    Reply<RuntimeBinding> reply;
};
struct GoalReport {  // 45
    Reply<std::string> reply;
};
// `revision` and `held_turn` come from the same snapshot in recheck_goal, so the request names
// both the conversation to evaluate and the revision it was read at.
struct RecheckGoal {  // 46
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::shared_ptr<HeldTurnHandle> held_turn;
    Reply<void> reply;
};
// `sender` is a full sender, not the weak one the runtime keeps for itself, so the command channel
// stays open for as long as something holds on to it.
struct StartGoal {  // 47
    std::uint64_t generation = 0;
    std::shared_ptr<RuntimeCommandSender> sender;
    std::string condition;
    std::vector<kernel::ImageContent> images;
    Reply<void> reply;
};
// Without a reply the sender cannot learn from this command whether `goal_id` still named a goal
// when it was handled.
struct SetGoalRoundCap {  // 48: no reply
    std::uint64_t generation = 0;
    std::uint64_t goal_id = 0;
    std::uint32_t rounds = 0;  // 0: no cap
};
struct ClearGoal {  // 49
    std::uint64_t generation = 0;
    Reply<void> reply;
};
struct StartLoop {  // 50
    std::uint64_t generation = 0;
    std::shared_ptr<RuntimeCommandSender> sender;
    std::string prompt;
    // Unset means that no fixed interval was asked for, which differs from a set value of 0.
    // start_loop in runtime_control.cpp leaves it unset when `fixed_interval` is false.
    std::optional<std::uint32_t> interval_secs;
    Reply<void> reply;
};
struct ClearLoop {  // 51
    std::uint64_t generation = 0;
    Reply<void> reply;
};

}  // namespace command

// The alternative's index is the command's tag.
using RuntimeCommandVariant = std::variant<
    command::ListGoalQuestions, command::GoalAnswerOutcome, command::ContextRequest, command::Release,
    command::Deliver, command::AnswerQuestion, command::ResolvePolicyIntervention, command::RequestSnapshot,
    command::Stop, command::PauseGoal, command::SwitchMode, command::ContextReport, command::CurrentMode,
    command::ApplyModePreferences, command::CurrentConfig, command::TurnModel, command::CurrentModel,
    command::AwaitMcpStartup, command::McpCatalog, command::McpServerInfo, command::AutoApproveMcpTool,
    command::McpStatus, command::McpServerStatus, command::McpServerCommand, command::McpTrust,
    command::ToolAvailability, command::ProviderHandle, command::ToggleTools, command::AddNote, command::Reconfigure,
    command::DeactivateProvider, command::Rebuild, command::PendingPolicyIntervention, command::CommitUndo,
    command::RewindPoints, command::PrepareRewind, command::GoalAndLoopStatus, command::DetachedQuery,
    command::FollowUp, command::TaskSpecs, command::ImportPatch, command::WorkspaceChanges, command::RewindCheckpoint,
    command::FinishRewind, command::ReplaceConversation, command::GoalReport, command::RecheckGoal,
    command::StartGoal, command::SetGoalRoundCap, command::ClearGoal, command::StartLoop, command::ClearLoop>;

// Also sizes the name table and bounds the lookup in runtime_command_name. With 52 alternatives
// the tags run from 0 to 51 and fit the one-byte tag.
inline constexpr std::size_t kRuntimeCommandCount = 52;
// Checks the number of alternatives, not their order: swapping two would pass here, yet change
// their tags and give them each other's names. A new command needs an alternative, a higher count
// and a name at the same position.
static_assert(std::variant_size_v<RuntimeCommandVariant> == kRuntimeCommandCount);

// A struct rather than an alias for the variant, which is what lets it be declared ahead of the
// commands that refer to it.
struct RuntimeCommand {
    RuntimeCommandVariant request;

    // A variant left without a value by a throwing assignment has index variant_npos, which
    // narrows to 255 and so has no name; generation() would throw std::bad_variant_access for it.
    std::uint8_t tag() const { return static_cast<std::uint8_t>(request.index()); }
    // The generation the sender stamped; none for the tags that carry none (0, 15, 32, 45).
    std::optional<std::uint64_t> generation() const;
};

// "ListGoalQuestions", "Deliver", ...
std::string_view runtime_command_name(std::uint8_t tag);

}  // namespace quorvel::coding::runtime
