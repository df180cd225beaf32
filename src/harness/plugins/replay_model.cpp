// The scripted model's steps turned into stream events.
#include "harness/plugins/replay_model.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorvel::harness::llm {

namespace pev = kernel::provider::event;
using capabilities::provider::EventStreamPtr;
using capabilities::provider::ProviderError;
using capabilities::provider::StreamEvent;

namespace replay_detail {

// Plays a fixed script as if a model were answering. Each request takes the next number from the
// model's shared cursor, turns that step into a complete list of events or an error, and only then
// wraps the list in a stream that hands the events out one by one. The stream owns its events, so
// it needs neither the model nor the script once it exists. When the script has run out, requests
// still succeed and carry a fixed text.
class ReplayStream final : public capabilities::provider::EventStream {
public:
    explicit ReplayStream(std::vector<StreamEvent> events) : events_(std::move(events)) {}
    async::Task<std::optional<StreamEvent>> next() override {
        if (index_ >= events_.size()) co_return std::nullopt;
        // Events are moved out, so a stream can be read through only once. After the last one,
        // every further call returns none.
        co_return std::move(events_[index_++]);
    }

private:
    std::vector<StreamEvent> events_;
    std::size_t index_ = 0;
};

}  // namespace replay_detail

ReplayModel::ReplayModel(std::vector<plexus::ReplayStep> script, std::vector<std::string> effort_levels,
                         std::uint32_t context_window, bool supports_vision)
    : script_(std::move(script)),
      effort_levels_(std::move(effort_levels)),
      context_window_(context_window),
      supports_vision_(supports_vision) {}

async::Task<std::variant<EventStreamPtr, ProviderError>> ReplayModel::request(
    const std::vector<kernel::Message>&, const std::vector<kernel::ToolDef>&,
    const capabilities::provider::RequestOptions&) {
    return replay_request(*this);
}

std::variant<std::vector<StreamEvent>, ProviderError> replay_events(const plexus::ReplayStep& step, std::uint64_t n) {
    // A failure excludes everything else: text, calls and usage of the same step are ignored.
    if (step.fail) {
        ProviderError error;
        error.message = *step.fail;
        return error;
    }
    std::vector<StreamEvent> events;
    std::string_view rest = step.text;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        // The space stays with the word before it, so joining the pieces gives the text back
        // exactly: "a  b" becomes "a ", " " and "b". An empty text yields no text event.
        const std::size_t length = space == std::string_view::npos ? rest.size() : space + 1;
        events.emplace_back(pev::Text{std::string(rest.substr(0, length))});
        rest.remove_prefix(length);
    }
    for (std::size_t k = 0; k < step.calls.size(); ++k) {
        const plexus::ReplayCall& call = step.calls[k];
        std::string arguments = call.args ? call.args->dump() : "null";
        // Both numbers count from zero, so the second call of the third step is "replay-2-1". The
        // ids are unique within one model because the cursor never hands out a number twice.
        events.emplace_back(pev::ToolCall{"replay-" + std::to_string(n) + "-" + std::to_string(k), call.name,
                                          std::move(arguments)});
    }
    events.emplace_back(pev::Usage{kernel::TokenUsage{100, 20, 0}});
    return events;
}

async::Task<std::variant<EventStreamPtr, ProviderError>> replay_request(ReplayModel& model) {
    // The atomic increment gives concurrent requests different steps. A failing step is used up
    // too, so a retry gets the step after it.
    const std::uint64_t n = model.cursor_.fetch_add(1);
    plexus::ReplayStep exhausted;
    exhausted.text = std::string(kReplayExhaustedText);
    // `step` refers to either object without copying, so `exhausted` must live in the coroutine's
    // frame as long as `step` is used.
    const plexus::ReplayStep& step = n < model.script_.size() ? model.script_[n] : exhausted;
    auto events = replay_events(step, n);
    if (auto* error = std::get_if<ProviderError>(&events)) co_return std::move(*error);
    co_return std::make_unique<replay_detail::ReplayStream>(std::get<std::vector<StreamEvent>>(std::move(events)));
}

}  // namespace quorvel::harness::llm
