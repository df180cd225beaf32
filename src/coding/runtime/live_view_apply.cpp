// Folding live events into a live view: resets on a new binding, the slots and open requests,
// rebuilds from a new session snapshot, and the bounded record of everything else.
#include "coding/runtime/live_view_apply.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "capabilities/tools/user_input_answers.hpp"

namespace quorvel::coding::runtime::live_view {

namespace live_view_apply_detail {

namespace fe = harness::frontend;

// Kinds of live events and of the engine events a transcript event carries, by tag.
constexpr std::uint8_t kContextUsage = 6;
constexpr std::uint8_t kUnpublished7 = 7;
constexpr std::uint8_t kTurnEnded = 10;
constexpr std::uint8_t kTurnStarted = 0;
constexpr std::uint8_t kFeedAttached = 4;
constexpr std::uint8_t kTextDelta = 9;
constexpr std::uint8_t kCredentialBlocked = 17;
constexpr std::uint8_t kReasoningDelta = 24;
// A turn that ended this way keeps its policy intervention in view.
constexpr std::uint8_t kPolicyDeniedEnd = 10;
// Rebuilt lists this short are put in order by insertion.
constexpr std::size_t kInsertionSortLimit = 20;

const KernelEvent* engine_event(const LiveEvent& event) { return transcript_kernel_event(event); }

// The engine event's kind for a transcript event; none for any other event.
std::optional<std::uint8_t> sub_kind(const LiveEvent& event) {
    const KernelEvent* inner = engine_event(event);
    if (!inner) return std::nullopt;
    return kernel_event_tag(*inner);
}

LiveItem record_of(const LiveEnvelope& envelope) {
    return LiveItem{envelope.event, envelope.generation, envelope.sequence, /*owns_engine_event=*/false};
}

std::string item_id(std::uint64_t request) { return std::to_string(request); }

// The snapshot an event came with: a header holding one.
std::shared_ptr<const kernel::SessionSnapshot> carried_snapshot(const LiveEnvelope& envelope) {
    return envelope.header ? envelope.header->snapshot : nullptr;
}

void reset(LiveView& view, const LiveEnvelope& envelope, const live::SessionSwitched& switched) {
    view.generation = envelope.generation;
    view.session_id = switched.binding.session_id.value_or(std::string());
    view.working_dir = switched.binding.working_dir;
    view.model_label.reset();
    view.recent.clear();
    view.items.clear();
    view.slot_a = view.slot_b = view.slot_c = view.slot_d = std::nullopt;
    view.recording = envelope.header.has_value();
    if (!envelope.header) return;
    if (!envelope.header->model.empty()) view.model_label = envelope.header->model;
    view.snapshot = envelope.header->snapshot;
    view.mode = envelope.header->mode;
}

void update_from_transcript(LiveView& view, const LiveEnvelope& envelope) {
    const KernelEvent* inner = engine_event(envelope.event);
    if (!inner) return;
    switch (kernel_event_tag(*inner)) {
        case kFeedAttached: {
            const auto& description = std::get<fe::FeedAttached>(*inner).description;
            if (description.session_id != view.session_id) break;
            view.model_label.reset();
            if (description.model && description.model->model) view.model_label = *description.model->model;
            break;
        }
        case kTurnStarted:
            view.slot_c = record_of(envelope);
            break;
        case kCredentialBlocked:
            view.slot_b = record_of(envelope);
            break;
        default:
            break;
    }
}

// Step one by kind: the slots, the open requests, the mode and the model label.
void update(LiveView& view, const LiveEnvelope& envelope) {
    const LiveEvent& event = envelope.event;
    if (std::holds_alternative<live::Transcript>(event)) {
        update_from_transcript(view, envelope);
    } else if (const auto* request = std::get_if<live::UserInputRequest>(&event)) {
        view.items.insert_or_assign(item_id(request->request), record_of(envelope));
    } else if (const auto* resolved = std::get_if<live::UserInputResolved>(&event)) {
        view.items.erase(item_id(resolved->request));
    } else if (std::holds_alternative<live::PolicyInterventionResolved>(event) ||
               std::holds_alternative<live::PolicyInterventionCleared>(event)) {
        view.slot_b.reset();
    } else if (const auto* mode = std::get_if<live::ModeChanged>(&event)) {
        view.mode = mode->mode;
    } else if (const auto* info = std::get_if<live::TurnInfo>(&event)) {
        if (info->record)
            view.slot_d = record_of(envelope);
        else
            view.slot_d.reset();
    } else if (const auto* provider = std::get_if<live::ProviderChanged>(&event)) {
        // The name the live provider reports, else the configured one.
        view.model_label = provider->live.empty() ? provider->configured : provider->live;
    } else if (std::holds_alternative<live::GoalProgressChanged>(event)) {
        view.slot_a = record_of(envelope);
    }
}

// A request to the person that a goal still waits on survives the end of a turn.
bool is_waiting_goal_question(const LiveItem& item) {
    const auto* request = std::get_if<live::UserInputRequest>(&item.event);
    if (!request || !request->arguments) return false;
    return capabilities::tools::request_user_input::is_goal_question_call(request->kind,
                                                                          nlohmann::json(request->arguments->get()));
}

void order_by_sequence(std::vector<LiveItem>& records) {
    auto earlier = [](const LiveItem& a, const LiveItem& b) { return a.sequence < b.sequence; };
    if (records.size() > kInsertionSortLimit) {
        std::stable_sort(records.begin(), records.end(), earlier);
        return;
    }
    for (std::size_t i = 1; i < records.size(); ++i) {
        for (std::size_t j = i; j > 0 && earlier(records[j], records[j - 1]); --j)
            std::swap(records[j], records[j - 1]);
    }
}

void rebuild(LiveView& view, const LiveEnvelope& envelope, std::shared_ptr<const kernel::SessionSnapshot> snapshot) {
    const std::uint8_t kind = live_event_tag(envelope.event);
    view.snapshot = std::move(snapshot);
    if (kind == kTurnEnded)
        std::erase_if(view.items, [](const auto& entry) { return !is_waiting_goal_question(entry.second); });
    view.recent.clear();
    for (const auto& [id, item] : view.items) view.recent.push_back(item);
    if (kind == kContextUsage) {
        if (view.slot_c) view.recent.push_back(*view.slot_c);
    } else {
        view.slot_c.reset();
    }
    if (kind == kTurnEnded) view.slot_d.reset();
    if (view.slot_d) view.recent.push_back(*view.slot_d);
    if (view.slot_a) view.recent.push_back(*view.slot_a);
    if (kind == kTurnEnded && std::get<live::TurnEnded>(envelope.event).code == kPolicyDeniedEnd && view.slot_b) {
        view.recent.push_back(*view.slot_b);
    }
    order_by_sequence(view.recent);
    view.recording = true;
}

std::string* fragment_text(KernelEvent& event) {
    if (auto* text = std::get_if<fe::TextDelta>(&event)) return &text->text;
    if (auto* reasoning = std::get_if<fe::ReasoningDelta>(&event)) return &reasoning->text;
    return nullptr;
}
const std::string& fragment_text(const KernelEvent& event) {
    if (const auto* text = std::get_if<fe::TextDelta>(&event)) return text->text;
    return std::get<fe::ReasoningDelta>(event).text;
}

// Appends a streamed fragment to the record of the run it continues. The record's engine event is
// copied once into an object of the view's own, which later fragments extend in place while no
// copy of the view shares it.
void merge_fragment(LiveItem& last, const KernelEvent& fragment, std::uint64_t sequence) {
    auto& transcript = std::get<live::Transcript>(last.event);
    if (!last.owns_engine_event || transcript.event.use_count() != 1) {
        transcript.event = std::make_shared<KernelEvent>(*transcript.event);
        last.owns_engine_event = true;
    }
    // The object was made non-const just above or at an earlier merge, and no one else holds it.
    auto& own = const_cast<KernelEvent&>(*transcript.event);
    fragment_text(own)->append(fragment_text(fragment));
    last.sequence = sequence;
}

bool continues_fragment_run(const LiveView& view, std::optional<std::uint8_t> fragment_kind) {
    if (!fragment_kind || (*fragment_kind != kTextDelta && *fragment_kind != kReasoningDelta)) return false;
    if (view.recent.empty()) return false;
    return sub_kind(view.recent.back().event) == fragment_kind;
}

void record(LiveView& view, const LiveEnvelope& envelope) {
    if (!view.recording) return;
    const std::optional<std::uint8_t> fragment_kind = sub_kind(envelope.event);
    if (continues_fragment_run(view, fragment_kind)) {
        merge_fragment(view.recent.back(), *engine_event(envelope.event), envelope.sequence);
    } else if (view.recent.size() < kRecentLimit) {
        view.recent.push_back(record_of(envelope));
    } else {
        view.recent.clear();
        view.recording = false;
    }
}

bool holds_new_snapshot(const LiveEnvelope& envelope) {
    if (!carried_snapshot(envelope)) return false;
    const LiveEvent& event = envelope.event;
    if (const auto* usage = std::get_if<live::ContextUsage>(&event)) {
        return usage->sub_kind != live::ContextUsage::kNotice &&
               usage->sub_kind != live::ContextUsage::kRequestNotSent && usage->flag;
    }
    if (const auto* ended = std::get_if<live::TurnEnded>(&event)) return !ended->failure;
    return std::holds_alternative<live::UnpublishedOutcome<26>>(event) ||
           std::holds_alternative<live::UnpublishedOutcome<28>>(event) ||
           std::holds_alternative<live::UnpublishedOutcome<30>>(event);
}

}  // namespace live_view_apply_detail

void apply_event(LiveView& view, const LiveEnvelope& envelope) {
    namespace d = live_view_apply_detail;
    const std::uint8_t kind = live_event_tag(envelope.event);
    if (const auto* switched = std::get_if<live::SessionSwitched>(&envelope.event)) {
        d::reset(view, envelope, *switched);
    } else if (envelope.generation != view.generation) {
        view.recording = false;
    } else {
        d::update(view, envelope);
        if (d::holds_new_snapshot(envelope)) {
            d::rebuild(view, envelope, d::carried_snapshot(envelope));
        } else if (kind == d::kUnpublished7 || kind == d::kTurnEnded) {
            view.recording = false;
        } else {
            d::record(view, envelope);
        }
    }
    view.state = true;
    view.sequence = envelope.sequence;
}

}  // namespace quorvel::coding::runtime::live_view
