// LiveEvent and LiveEnvelope: everything a coding runtime publishes to the front ends that follow it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "coding/runtime/engine.hpp"
#include "coding/runtime/turn_totals.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

// Records owned by handlers that publish them through goal and loop events.
struct GoalProgress;

// The key of a progress entry: one of three status kinds (0 to 2), or a text key.
struct ProgressStatus {
    std::uint8_t kind = 0;
    bool operator==(const ProgressStatus&) const = default;
};
using ProgressKey = std::variant<ProgressStatus, std::string>;

struct KeyedProgressEntry {
    ProgressKey key;
    std::shared_ptr<const KernelEvent> event;
};

// The turn in progress as the engine reports it: its model and the provider's name.
struct TurnRecord {
    std::string model;
    std::string provider;
    bool operator==(const TurnRecord&) const = default;
};

// What a runtime runs on: its working directory, the bound session, and its generation.
struct RuntimeBinding {
    std::filesystem::path working_dir;
    std::optional<std::string> session_id;
    std::uint64_t generation = 0;
    bool operator==(const RuntimeBinding&) const = default;
};

// An input that reached the model while its turn was running.
struct SteeredInput {
    std::string text;
    std::vector<kernel::ImageContent> images;
    bool operator==(const SteeredInput&) const = default;
};

namespace live {

// Engine events are shared, never copied per subscriber.
struct Transcript {  // 0
    std::shared_ptr<const KernelEvent> event;
};
struct ProgressRecord {  // 1
    KeyedProgressEntry record;
    std::uint64_t key = 0;
};
struct UserInputAnswered {  // 2: the answer as JSON text
    std::string answer;
    std::uint64_t request = 0;
};
struct UserInputAnswerText {  // 3
    std::string text;
};
struct SteeredInputsApplied {  // 4
    std::vector<SteeredInput> inputs;
};
struct ProgressEntry {  // 5
    KeyedProgressEntry entry;
};
// 6: sub-kinds 0 to 2 are context accounting, 3 the engine's context notice, 4 a context request
// that was not sent (its text and `code`: 0 stale or quiesced, 1 drained at stop, 2 refused).
struct ContextUsage {
    static constexpr std::uint8_t kNotice = 3;
    static constexpr std::uint8_t kRequestNotSent = 4;
    std::uint8_t sub_kind = 0;
    std::optional<ProgressKey> key;
    std::uint64_t window = 0;  // g
    std::uint64_t scaled = 0;  // h
    std::uint64_t reported_window = 0;  // d
    std::uint64_t used = 0;             // e
    bool flag = false;
    std::shared_ptr<const KernelEvent> source;  // the event's remaining data
    std::string text;
    std::uint8_t code = 0;
};
struct Unpublished7 {  // 7
    std::uint8_t first = 0;
    std::uint8_t second = 0;
};
struct UserInputRequest {  // 8
    std::string kind;
    std::shared_ptr<const config::OrderedJsonValue> arguments;
    std::uint64_t request = 0;
    std::shared_ptr<const kernel::SessionSnapshot> session;
};
struct UserInputResolved {  // 9
    std::string kind;
    std::uint64_t request = 0;
};
// 10: the normal form has no `failure`; the failure form carries its message and the old record.
// `totals` is the turn's closing record (empty in the failure form).
struct TurnEnded {
    std::optional<std::string> failure;
    std::optional<TurnRecord> record;
    std::uint64_t turn = 0;
    std::uint8_t code = 0;
    TurnTotals totals;
};
struct PolicyInterventionResolved {  // 11
    std::uint64_t id = 0;
    std::uint8_t action = 0;
};
struct PolicyInterventionCleared {  // 12
    std::uint64_t id = 0;
};
struct ModeChanged {  // 13
    std::uint8_t mode = 0;
};
struct OperationStarted {  // 14
    std::uint8_t kind = 0;
};
struct OperationFinished {  // 15
    std::uint8_t result = 0;
};
struct TurnInfo {  // 16
    std::optional<TurnRecord> record;
};
struct ProviderChanged {  // 17
    std::string configured;
    std::string live;
};
struct ModelSelection {  // 18
    std::string provider;
    std::uint8_t reasoning_effort = 0;
    std::uint8_t accepts_reasoning_effort = 0;
};
struct ProviderStatus {  // 19: reason 0xFF when a provider is available
    std::uint8_t flag = 0;
    std::uint8_t reason = 0xFF;
};
struct Unpublished20 {  // 20
    std::string text;
};
struct PromptSuggestion {  // 21
    std::string text;
    std::vector<std::string> items;
    std::uint64_t generation = 0;
    std::uint64_t turn = 0;
};
struct SessionSwitched {  // 22
    RuntimeBinding binding;
};
struct OperationDetails {  // 23
    std::vector<std::string> details;
};
struct GoalProgressChanged {  // 24
    std::shared_ptr<const GoalProgress> progress;
};
struct LoopProgress {  // 25
    std::string prompt;
    std::vector<std::string> lines;
    std::uint64_t elapsed_secs = 0;
    std::uint32_t rounds = 0;
    std::uint8_t active = 0;
};
// 26 to 31: a result or an error record each; 31 also carries a runtime binding.
template <int Tag>
struct UnpublishedOutcome {
    bool is_error = false;
    std::string text;
};
struct UnpublishedBindingOutcome {  // 31
    bool is_error = false;
    std::string text;
    std::optional<RuntimeBinding> binding;
};
template <int Tag>
struct UnpublishedRecord {  // 32, 33
    std::string record;
};
struct Notice {  // 34
    std::string text;
};
struct SessionTitleChanged {  // 35
    std::string title;
};

}  // namespace live

// The alternative's index is the event's tag.
using LiveEvent = std::variant<
    live::Transcript, live::ProgressRecord, live::UserInputAnswered, live::UserInputAnswerText,
    live::SteeredInputsApplied, live::ProgressEntry, live::ContextUsage, live::Unpublished7, live::UserInputRequest,
    live::UserInputResolved, live::TurnEnded, live::PolicyInterventionResolved, live::PolicyInterventionCleared,
    live::ModeChanged, live::OperationStarted, live::OperationFinished, live::TurnInfo, live::ProviderChanged,
    live::ModelSelection, live::ProviderStatus, live::Unpublished20, live::PromptSuggestion, live::SessionSwitched,
    live::OperationDetails, live::GoalProgressChanged, live::LoopProgress, live::UnpublishedOutcome<26>,
    live::UnpublishedOutcome<27>, live::UnpublishedOutcome<28>, live::UnpublishedOutcome<29>,
    live::UnpublishedOutcome<30>, live::UnpublishedBindingOutcome, live::UnpublishedRecord<32>,
    live::UnpublishedRecord<33>, live::Notice, live::SessionTitleChanged>;

inline std::uint8_t live_event_tag(const LiveEvent& event) { return static_cast<std::uint8_t>(event.index()); }

// A forwarded engine event, shared.
LiveEvent transcript_event(KernelEvent event);
// The engine event a `Transcript` carries; null for any other event.
const KernelEvent* transcript_kernel_event(const LiveEvent& event);

// The binding header of an envelope: the session's snapshot, the active mode and the model settings.
struct BindingHeader {
    std::shared_ptr<const kernel::SessionSnapshot> snapshot;
    std::uint8_t mode = 0;
    std::string provider;
    std::string model;
    std::optional<std::string> reasoning_effort;
};

struct LiveEnvelope {
    std::optional<BindingHeader> header;
    LiveEvent event;
    std::uint64_t generation = 0;
    std::uint8_t flag = 0;
    // The event's place in the stream, numbered by whoever relays the envelopes on.
    std::uint64_t sequence = 0;
};

}  // namespace quorvel::coding::runtime
