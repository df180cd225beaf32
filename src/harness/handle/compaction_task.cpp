// A driver's compaction of an agent's context, and the transcript snapshot.
#include "harness/handle/compaction_task.hpp"

#include <utility>

#include "base/async/timeout.hpp"
#include "harness/compaction.hpp"
#include "kernel/message_assembly.hpp"
#include "harness/prompts.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::handle {

namespace fe = frontend;

namespace {

struct Figures {
    std::uint64_t messages = 0;
    std::uint64_t tokens = 0;
};

// Counts the messages as displayed, assembled afresh from the whole log, so calls before and after
// a commit can be compared. The tokens are an estimate over those messages.
Figures count(const Agent& agent) {
    std::vector<kernel::Message> messages = kernel::message::assemble_for_display(session::log_events(*agent.session()));
    return Figures{messages.size(), kernel::message::estimate_tokens(messages)};
}

// Gives 0 when the realm has no model service or the service has no backend.
std::uint32_t context_window(const Agent& agent) {
    auto llm = service::lookup_llm(agent.context().core(), agent.context().realm());
    return llm && llm->backend() ? llm->backend()->context_window() : 0;
}

// Lowers the flag however the commit ends.
class Raised {
public:
    // Does not nest: the destructor stores false whatever the flag held before, so only one holder
    // may exist at a time.
    explicit Raised(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
    ~Raised() { flag_.store(false); }
    Raised(const Raised&) = delete;
    Raised& operator=(const Raised&) = delete;

private:
    std::atomic<bool>& flag_;
};

void send(EventSender& events, fe::FrontEndEvent event) { (void)events.try_send(std::move(event)); }

}  // namespace

fe::TranscriptView transcript_view(const Agent& agent) {
    fe::TranscriptView view;
    // Without a prompt service the fragments stay empty and the view holds only the conversation.
    if (auto prompts = service::lookup_system_prompt(agent.context().core(), agent.context().realm()))
        for (const PromptFragment& fragment : *prompts->fragments.read()) view.system_prompt.push_back(fragment.text);
    view.messages = kernel::message::assemble_for_display(session::log_events(*agent.session()));
    return view;
}

namespace runner {

// Sends `CompactionStarted`, then one closing event on each return and on cancellation. An error
// result or a cancellation closes with `CompactionStopped`; a missing provider, another standard
// exception or an empty result closes with `CompactionFinished` and `ok` false.
async::Task<void> run_compaction(AgentRef agent, std::optional<std::string> text, async::CancelToken token,
                                 EventSender events, std::shared_ptr<std::atomic<bool>> reporting) {
    const fe::CompactionOrigin origin(text);
    send(events, fe::CompactionStarted{origin});
    plexus::PlexusCore& core = agent->context().core();
    const plexus::RealmId realm = agent->context().realm();
    std::shared_ptr<CompactionProvider> provider = service::lookup_compaction(core, realm);
    if (!provider) {
        send(events, fe::CompactionFinished{std::nullopt, origin, 0, 0, 0, false});
        co_return;
    }

    // Taken before the provider runs, as the baseline for the closing event.
    const Figures before = count(*agent);
    CompactionRequest request;
    request.kind = RequestedCompaction{text};
    request.window = context_window(*agent);
    // The provider gets the session's last prompt tokens, while the closing event reports the
    // estimates from `count`, so the two figures can differ.
    request.tokens = session::last_prompt_tokens(*agent->session());
    auto compacting = provider->compact(agent, std::move(request));
    Result<std::optional<CompactionFacts>> facts = std::optional<CompactionFacts>();
    bool failed = false;
    try {
        facts = co_await async::with_cancel(token, std::move(compacting));
    } catch (const async::Cancelled&) {
        // A cancelled inner operation stops the compaction; the task ends cancelled too.
        send(events, fe::CompactionStopped{text, std::string(kStoppedBeforeFinish)});
        throw;
    } catch (const std::exception&) {
        failed = true;  // reported as a compaction that produced nothing
    }
    // `failed` is tested first because after an exception `facts` still holds its initial empty
    // success.
    if (!failed && !facts) {
        send(events, fe::CompactionStopped{text, std::string(kStoppedBeforeFinish)});
        co_return;
    }

    std::optional<fe::TranscriptView> snapshot;
    const bool produced = !failed && facts->has_value();
    if (produced) {
        {
            // The flag is up only during the commit; the inner block lowers it before the
            // transcript is built. The snapshot comes after the commit so that it shows the
            // compacted conversation.
            Raised raised(*reporting);
            session::commit_compaction_facts(core, realm, *agent->session(), **facts);
        }
        snapshot = transcript_view(*agent);
    }
    const Figures after = count(*agent);
    // Guards the unsigned subtraction: 40 messages before and 12 after give 28, while 12 before
    // and 13 after give 0 instead of wrapping round.
    const std::uint64_t removed = before.messages > after.messages ? before.messages - after.messages : 0;
    send(events, fe::CompactionFinished{std::move(snapshot), origin, removed, before.tokens, after.tokens, produced});
}

}  // namespace runner

}  // namespace quorvel::harness::handle
