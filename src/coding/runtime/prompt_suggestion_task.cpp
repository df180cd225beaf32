// Starting, ending and reading back the next-prompt suggestion task of a runtime.
#include "coding/runtime/prompt_suggestion_task.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "coding/next_prompt_suggestion/suggestion_source.hpp"
#include "coding/runtime/runtime_state.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::runtime {

namespace prompt_suggestion_task_detail {

namespace nps = next_prompt_suggestion;

// Runs the suggestion flow until it ends or `stop` is cancelled; what it sent goes to the feed
// only when it was not stopped.
async::Task<void> run_suggestion(nps::SuggestionJob job, async::Receiver<nps::PromptSuggestion> answers,
                                 async::Sender<SuggestionResult> feed, async::CancelToken stop) {
    auto flow = nps::suggest_next_prompt(std::move(job));
    auto stoppable = async::with_cancel(stop, std::move(flow));
    Result<void> ended = co_await std::move(stoppable);
    if (!ended || stop.is_cancelled()) co_return;
    if (auto answer = answers.try_recv()) (void)feed.try_send(suggestion_result(std::move(*answer)));
}

}  // namespace prompt_suggestion_task_detail

SuggestionResult suggestion_result(next_prompt_suggestion::PromptSuggestion suggestion) {
    SuggestionResult result;
    result.text = std::move(suggestion.suggestion);
    result.generation = suggestion.ticket[0];
    result.revision = suggestion.ticket[1];
    result.request = suggestion.ticket[2];
    return result;
}

void abort_prompt_suggestion(RuntimeState& state) {
    if (state.suggestion_task) state.suggestion_task->cancel();
    state.suggestion_task.reset();
}

void start_prompt_suggestion(RuntimeState& state, std::uint8_t end_code, std::uint64_t turn,
                             const std::vector<kernel::Message>& conversation) {
    namespace d = prompt_suggestion_task_detail;
    if (end_code != 0 || !state.parts) return;
    const parts::RuntimeParts& parts = *state.parts;
    if (!parts.prompt_suggestions || !parts.prompt_suggestions->load()) return;
    abort_prompt_suggestion(state);
    const std::optional<std::string>& session_id = parts.session.session_id;
    if (!session_id || !parts.suggestion_source) return;
    std::optional<d::nps::SuggestionWork> work = parts.suggestion_source->work_for(*session_id, conversation);
    if (!work) return;

    auto [reply, answers] = async::make_unbounded_channel<d::nps::PromptSuggestion>();
    // The side call's 15 s run on the real clock: it bounds a network call, and a test clock that
    // waits to be moved on would hold a worker thread for as long as the test does not move it.
    d::nps::SuggestionJob job{std::move(work->messages), std::move(work->origin), std::move(work->provider),
                              std::move(reply), {state.generation, state.conversation_revision, turn}};
    async::CancelToken stop;
    state.suggestion_task = stop;
    async::spawn(d::run_suggestion(std::move(job), std::move(answers), state.feeds.suggestion_sender, std::move(stop)),
                 "next-prompt-suggestion");
}

}  // namespace quorvel::coding::runtime

#pragma GCC diagnostic pop
