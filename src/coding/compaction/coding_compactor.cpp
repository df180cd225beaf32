// The coding product's history compaction: the session compaction service run over the agent's log
// with the conversation's own model, its answer recorded against the log's records.
#include "coding/compaction/coding_compactor.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "capabilities/compaction/compaction_settings.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/compaction_plan.hpp"
#include "harness/plugins/compaction_preview.hpp"
#include "harness/request_inputs.hpp"
#include "harness/session.hpp"
#include "kernel/anchored_summary.hpp"

namespace quorvel::coding::compaction {

namespace compactor_detail {

namespace cev = kernel::session::ev;
using kernel::Message;
using kernel::Role;

// Whether the log applies a rewrite of record `seq` to `m`: the person's messages, replies and
// tool results; notes made up during assembly have no record of their own to rewrite.
bool rewritable(const harness::LogRecord* record, const Message& m) {
    // facts_from_plan passes null when no record has the message's source seq.
    if (!record) return false;
    // The role alone would not do for a tool result: the call id must agree too, so that text
    // planned for one call does not land on the record of another.
    if (const auto* t = std::get_if<cev::ToolResultLogged>(&record->event))
        return m.role == Role::Tool && m.tool_call_id == t->call_id;
    if (std::holds_alternative<cev::UserMessage>(record->event)) return m.role == Role::User && !m.synthetic;
    return std::holds_alternative<cev::AssistantMessage>(record->event) && m.role == Role::Assistant;
}

// The first seq of the turn that `seq` belongs to.
std::uint64_t turn_of(const std::vector<harness::LogRecord>& log, std::uint64_t seq);

std::uint64_t turn_start_seq(const std::vector<harness::LogRecord>& log, std::uint64_t seq) {
    const std::uint64_t turn = turn_of(log, seq);
    // The log is in seq order, so the first record with this turn is the turn's start. When none
    // carries it, seq stands in as its own start.
    for (const auto& r : log)
        if (kernel::session::event_turn(r.event) == turn) return r.seq;
    return seq;
}

// The log is in seq order, so a record is found by halving.
std::uint64_t turn_of(const std::vector<harness::LogRecord>& log, std::uint64_t seq) {
    auto it = std::lower_bound(log.begin(), log.end(), seq,
                               [](const harness::LogRecord& r, std::uint64_t s) { return r.seq < s; });
    // lower_bound stops at the next higher seq when the exact one is absent, hence the equality
    // test; such a seq gives turn 0.
    return it != log.end() && it->seq == seq ? kernel::session::event_turn(it->event) : 0;
}

// The last seq the summary stands for: everything before the first kept message (before its whole
// turn when the message opens it), moved back before a turn whose call a kept tool result answers.
std::uint64_t replaced_through(const std::vector<harness::LogRecord>& log,
                               const kernel::message::SourcedConversation& c, std::size_t end) {
    // Begins with the whole log, which stands when no message from `end` on has a record. An empty
    // log gives 0, meaning there is nothing to replace.
    std::uint64_t through = log.empty() ? 0 : log.back().seq;
    for (std::size_t i = end; i < c.messages.size(); ++i) {
        // Source 0 marks a message without a record, which cannot fix a boundary in the log.
        if (c.sources[i] == 0) continue;
        through = c.sources[i] - 1;
        const std::uint64_t turn = turn_of(log, c.sources[i]);
        bool opens_turn = true;
        // Say a turn starts at record 10 and the first kept message is record 12. If an earlier
        // message is of the same turn, the turn is split and through stays 11. If none is, through
        // becomes 9, so records at the head of the turn that yield no message are kept with it.
        for (std::size_t j = 0; j < i; ++j)
            if (c.sources[j] != 0 && turn_of(log, c.sources[j]) == turn) opens_turn = false;
        if (opens_turn) through = turn_start_seq(log, c.sources[i]) - 1;
        break;
    }
    // Repeats because moving back keeps more messages, and a newly kept tool result may answer a
    // call from a still earlier turn. Each move puts through below the calling reply, which was at
    // or below it before, so the loop ends.
    for (bool moved = true; moved && through != 0;) {
        moved = false;
        std::map<std::string, std::uint64_t> caller;  // call id -> the reply that made it
        for (std::size_t i = 0; i < c.messages.size(); ++i)
            for (const auto& call : c.messages[i].tool_calls) caller[call.id] = c.sources[i];
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            const Message& m = c.messages[i];
            // Only kept results matter here. With through 20, a result at 22 and its call at 18 in
            // a turn starting at 15, through drops to 14, so that call and result stay together.
            if (m.role != Role::Tool || c.sources[i] <= through || !m.tool_call_id) continue;
            auto made = caller.find(*m.tool_call_id);
            // Nothing to move when the call is unknown, has no record or is itself kept.
            if (made == caller.end() || made->second == 0 || made->second > through) continue;
            through = turn_start_seq(log, made->second) - 1;
            moved = true;
            break;
        }
    }
    return through;
}

// Collects the raw material of the summary's anchor from the messages being replaced, those with a
// source from 1 to `through`. The person's own messages, assembled notes and tool names go to
// separate lists, each in conversation order.
harness::compaction::AnchorMaterial gather(const kernel::message::SourcedConversation& c, std::uint64_t through) {
    harness::compaction::AnchorMaterial material;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
        if (c.sources[i] == 0 || c.sources[i] > through) continue;
        const Message& m = c.messages[i];
        if (m.role == Role::User && !m.synthetic) {
            material.asked.push_back(kernel::message::strip_retention_note(m));
        } else if ((m.role == Role::System || m.role == Role::User) && m.synthetic) {
            // An earlier anchor is skipped, so that one summary is not carried into the next as a
            // note.
            if (!std::string_view(m.text).starts_with(kernel::compaction::kAnchorMarker)) material.notes.push_back(m.text);
        } else if (m.role == Role::Assistant) {
            // Repeats are kept: a tool called three times is listed three times.
            for (const auto& call : m.tool_calls) material.tools.push_back(call.name);
        }
    }
    return material;
}

}  // namespace compactor_detail

std::shared_ptr<ConversationModelSlot> empty_model_slot() {
    return std::make_shared<ConversationModelSlot>("conversation model slot poisoned");
}

kernel::CompactionTrigger trigger_for(const harness::CompactionRequest& request) {
    if (const auto* overflow = std::get_if<harness::OverflowCompaction>(&request.kind)) {
        if (overflow->attempt == 0) return kernel::CompactionTrigger::with_strategy(kernel::CompactionStrategy::Digest);
        if (overflow->attempt == 1) return kernel::CompactionTrigger::with_strategy(kernel::CompactionStrategy::Truncate);
        return kernel::CompactionTrigger::with_strategy(kernel::CompactionStrategy::OverflowSummary);
    }
    if (const auto* asked = std::get_if<harness::RequestedCompaction>(&request.kind))
        return kernel::CompactionTrigger::manual(asked->text);
    return kernel::CompactionTrigger::automatic();
}

// The plan speaks in message indexes and the log in seqs, with conversation.sources as the link.
// The conversation must therefore be the one the plan was made over, or rewrites would land on
// other records.
std::optional<harness::CompactionFacts> facts_from_plan(const std::vector<harness::LogRecord>& log,
                                                        const kernel::message::SourcedConversation& conversation,
                                                        const kernel::message::CompactionPlan& plan) {
    std::map<std::uint64_t, const harness::LogRecord*> by_seq;
    for (const auto& r : log) by_seq[r.seq] = &r;
    harness::CompactionFacts facts;
    for (const auto& [index, text] : plan.replacements) {
        // An index past the end is skipped, as neither messages nor sources has an entry for it.
        if (index >= conversation.messages.size()) continue;
        auto record = by_seq.find(conversation.sources[index]);
        if (!compactor_detail::rewritable(record == by_seq.end() ? nullptr : record->second, conversation.messages[index]))
            continue;
        facts.rewrites.push_back({conversation.sources[index], text});
    }
    // The plan may point past the conversation: with 10 messages and remove_until 12, end is 10
    // and no message counts as kept.
    const std::size_t end = std::min<std::uint64_t>(plan.remove_until, conversation.messages.size());
    // The summary counts only when end lies past keep_until; with both at 4 the span is empty.
    if (plan.summary && end > plan.keep_until) {
        facts.through = compactor_detail::replaced_through(log, conversation, end);
        // through falls to 0 when a kept tool result pulls the boundary back to a first turn
        // starting at seq 1. No summary is recorded then, though rewrites still can be.
        if (facts.through != 0)
            facts.summary = harness::compaction::build_anchor(plan.summary, compactor_detail::gather(conversation, facts.through));
    }
    facts.degradation_note = plan.notice;
    // A notice alone is not a change, so it yields no facts.
    if (facts.rewrites.empty() && facts.through == 0) return std::nullopt;
    return facts;
}

std::string CodingCompactor::describe() const {
    std::string out = "fold old tool output under pressure; past 0.78 of the window";
    if (token_limit_) out += " or " + std::to_string(*token_limit_) + " prompt tokens";
    return out + ", or on request, have the conversation's model summarize older turns; on an overflow, stub, "
                 "truncate, then summarize";
}

capabilities::provider::ProviderPtr CodingCompactor::model_for(const harness::Agent& agent) const {
    if (capabilities::provider::ProviderPtr held = *model_->read()) return held;
    const plexus::Context& ctx = agent.context();
    std::shared_ptr<plexus::Provider> conversation = harness::service::lookup_llm(ctx.core(), ctx.realm());
    // Null when neither the slot nor the realm offers a model. will_summarize then answers false,
    // while compact still asks the service for a plan.
    return conversation ? conversation->backend() : nullptr;
}

namespace compactor_detail {

// will_summarize and compact both take their settings from here, so the forecast and the run go by
// the same rules. Only a pointer to the clock is stored, so the clock must outlive the settings.
capabilities::compaction::CompactionSettings planner(std::optional<std::uint32_t> token_limit,
                                                     capabilities::provider::ProviderPtr model, Clock& clock) {
    capabilities::compaction::CompactionSettings settings;
    settings.protect_read_file = true;
    // A limit of 0 is left out, the same as no limit at all.
    if (token_limit && *token_limit != 0) settings.token_limit = token_limit;
    settings.utility_model = std::move(model);
    settings.clock = &clock;
    return settings;
}

kernel::CompactionRequest service_request(const harness::CompactionRequest& request, std::vector<Message> messages) {
    kernel::CompactionRequest out;
    out.trigger = trigger_for(request);
    out.messages = std::move(messages);
    out.context_window = request.window;
    out.used_tokens = request.tokens;
    // Derived from the same tokens and window as the fields above, so the three agree.
    out.utilization = kernel::context_utilization(request.tokens, request.window);
    return out;
}

}  // namespace compactor_detail

bool CodingCompactor::will_summarize(const harness::Agent& agent, const harness::CompactionRequest& request) const {
    capabilities::provider::ProviderPtr handle = model_for(agent);
    if (!handle) return false;
    const auto settings = compactor_detail::planner(token_limit_, std::move(handle), clock_);
    // Assembles the log the same way compact does, so the answer concerns the same messages;
    // nothing is recorded here.
    auto input = kernel::message::assemble_with_sources(harness::session::log_events(*agent.session()));
    return settings.would_summarize(compactor_detail::service_request(request, std::move(input.messages)));
}

async::Task<std::optional<harness::CompactionFacts>> CodingCompactor::compact(harness::AgentRef agent,
                                                                              harness::CompactionRequest request) {
    auto settings = compactor_detail::planner(token_limit_, model_for(*agent), clock_);
    // This copy stays fixed while planning is awaited. The plan's indexes, the source seqs and the
    // size comparison below all refer to it, even if the session's log grows meanwhile.
    const std::vector<harness::LogRecord> log = harness::session::log_events(*agent->session());
    const kernel::message::SourcedConversation input = kernel::message::assemble_with_sources(log);
    if (input.messages.empty()) co_return std::nullopt;
    // The messages are copied into the request because `input` is needed again to translate the
    // plan. `settings` is a local of the coroutine, so it stays alive until the awaited plan is
    // done.
    auto planning = settings.compact(compactor_detail::service_request(request, input.messages));
    const kernel::message::CompactionPlan plan = co_await std::move(planning);
    if (plan.empty()) co_return std::nullopt;
    std::optional<harness::CompactionFacts> facts = facts_from_plan(log, input, plan);
    if (!facts) co_return std::nullopt;
    // Only a result that makes what the model is sent strictly smaller is worth recording.
    const std::uint64_t before = kernel::message::estimate_tokens(input.messages);
    // Measured by assembling the log with the facts applied, so a summary longer than what it
    // replaces shows up. With 5000 tokens before, 5000 after is refused and 4999 is accepted.
    const std::uint64_t after =
        kernel::message::estimate_tokens(kernel::message::assemble_from_log(harness::log_with_compaction(log, *facts)));
    if (after >= before) co_return std::nullopt;
    co_return facts;
}

}  // namespace quorvel::coding::compaction
