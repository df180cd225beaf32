// Pure operations on whole conversations.
#include "kernel/message_list.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace quorvel::kernel::message {

namespace {

// The id ties the answer to its call: repair_pairing drops a Tool message whose id is unset or was
// not called by the assistant message just before it.
Message tool_answer(const std::string& call_id, std::string_view text) {
    Message m;
    m.role = Role::Tool;
    m.text = std::string(text);
    m.tool_call_id = call_id;
    return m;
}

// The synthetic mark keeps protected_head_len from taking a summary or tail note for the first
// real user message.
Message synthetic_user(std::string text) {
    Message m;
    m.role = Role::User;
    m.text = std::move(text);
    m.synthetic = true;
    return m;
}

}  // namespace

// Gives a count, not an index: for system, synthetic user, real user, assistant the real user sits
// at index 2 and the result is 3.
std::size_t protected_head_len(const std::vector<Message>& messages) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].role == Role::User && !messages[i].synthetic) return i + 1;
    }
    // With no real user message, only a leading system message is protected; an empty list gives
    // 0.
    return !messages.empty() && messages.front().role == Role::System ? 1 : 0;
}

// Collects the ids answered anywhere in the list before looking at calls, so an answer far from
// its call still counts. New answers go to the very end, whereas repair_tool_pairing accepts
// answers only directly behind the caller and would replace a distant one with its own text.
void close_dangling_tool_calls(std::vector<Message>& messages, std::string_view text) {
    std::set<std::string> answered;
    for (const auto& m : messages) {
        if (m.tool_call_id) answered.insert(*m.tool_call_id);
    }
    // Kept apart until the scan ends, because growing `messages` inside the loop would invalidate
    // its iterators.
    std::vector<Message> answers;
    for (const auto& m : messages) {
        if (m.role != Role::Assistant) continue;
        for (const auto& call : m.tool_calls) {
            // The insert also records the id, so an id called twice gets a single answer.
            if (answered.insert(call.id).second) answers.push_back(tool_answer(call.id, text));
        }
    }
    for (auto& a : answers) messages.push_back(std::move(a));
}

namespace {

// No tags to carry: the plain repair.
struct NoTags {
    void push(std::size_t) {}
    void push_answer(std::size_t) {}
    void commit() {}
};
// One tag per message, moved along with it; a made-up answer takes its call's tag.
struct CarriedTags {
    // Refers to the caller's vector, which stays as it was until commit() replaces it.
    std::vector<std::uint64_t>& tags;
    std::vector<std::uint64_t> out;
    // Messages beyond the end of a shorter tag list get tag 0.
    void push(std::size_t i) { out.push_back(i < tags.size() ? tags[i] : 0); }
    void push_answer(std::size_t caller) { out.push_back(out[caller]); }
    void commit() { tags = std::move(out); }
};

// Rebuilds the list in `out`, pairing every push of a message with a push to `tags`, so both stay
// index for index in step. The Tags type decides whether anything is recorded.
template <class Tags>
void repair_pairing(std::vector<Message>& messages, Tags& tags) {
    std::vector<Message> out;
    out.reserve(messages.size());
    std::size_t i = 0;
    while (i < messages.size()) {
        Message& m = messages[i];
        // Results right behind a caller are consumed by the inner loop below, so a Tool message
        // met here has no caller.
        if (m.role == Role::Tool) {  // follows no assistant message that called tools
            ++i;
            continue;
        }
        // Must be read before the move on the next line empties `m`.
        bool calls = m.role == Role::Assistant && !m.tool_calls.empty();
        out.push_back(std::move(m));
        tags.push(i);
        ++i;
        if (!calls) continue;
        const std::size_t caller = out.size() - 1;
        const auto& called = out.back().tool_calls;
        // The ids are copied, in call order and without duplicates, because pushing answers may
        // reallocate `out` and leave `called` dangling.
        std::vector<std::string> order;
        std::set<std::string> ids;
        for (const auto& c : called) {
            if (ids.insert(c.id).second) order.push_back(c.id);
        }
        std::set<std::string> answered;
        // Consumes the whole run of Tool messages. The first answer for each called id is kept in
        // its existing order; repeats, unknown ids and missing ids are dropped.
        for (; i < messages.size() && messages[i].role == Role::Tool; ++i) {
            const auto& id = messages[i].tool_call_id;
            if (id && ids.count(*id) && answered.insert(*id).second) {
                out.push_back(std::move(messages[i]));
                tags.push(i);
            }
        }
        // Made-up answers follow the real ones: calls a, b, c answered by c, a end up as c, a,
        // then a cancelled b.
        for (const auto& id : order) {
            if (answered.count(id)) continue;
            out.push_back(tool_answer(id, kCancelledAnswer));
            tags.push_answer(caller);
        }
    }
    messages = std::move(out);
    tags.commit();
}

}  // namespace

void repair_tool_pairing(std::vector<Message>& messages) {
    NoTags none;
    repair_pairing(messages, none);
}

// Afterwards `tags` has exactly one entry per message, whatever its length was before.
void repair_tool_pairing(std::vector<Message>& messages, std::vector<std::uint64_t>& tags) {
    CarriedTags carried{tags, {}};
    repair_pairing(messages, carried);
}

// Takes out one image per call, so a caller that needs more room can repeat it until `removed`
// comes back false.
FoldedImage fold_oldest_image(std::vector<Message>& messages) {
    for (auto& m : messages) {
        if (m.images.empty()) continue;
        // The size has to be taken before the erase destroys the image.
        FoldedImage folded{true, m.images.front().data.size()};
        m.images.erase(m.images.begin());
        // A message that loses several images over repeated calls carries the note once.
        if (m.text.find(kImageFoldNote) == std::string::npos) {
            if (!m.text.empty()) m.text += '\n';
            m.text += kImageFoldNote;
        }
        return folded;
    }
    return {};
}

// Rebuilds the counters as the highest turn and request ids found in the messages' meta; with no
// meta at all they keep their initial values.
SessionSnapshot history_from_messages(std::vector<Message> messages) {
    SessionSnapshot s;
    s.version = 1;
    for (const auto& m : messages) {
        if (!m.meta) continue;
        s.turn_counter = std::max(s.turn_counter, m.meta->turn_id);
        s.request_counter = std::max(s.request_counter, m.meta->request_id);
    }
    s.messages = std::move(messages);
    return s;
}

// Image data is not counted, so folding an image does not lower this figure.
std::uint64_t conversation_size(const std::vector<Message>& messages) {
    std::uint64_t size = 0;
    for (const auto& m : messages) {
        size += m.text.size();
        if (m.reasoning) size += m.reasoning->size();
        if (m.tool_call_id) size += m.tool_call_id->size();
        for (const auto& c : m.tool_calls) size += c.id.size() + c.name.size() + c.arguments.size();
    }
    return size;
}

bool is_retained_user_context(const Message& message) {
    return message.internal_origin == kRetainedContextOrigin ||
           message.internal_origin == kRetainedContextOriginalOrigin;
}

// Builds the result in a copy and leaves `messages` untouched. The outcome carries a new list only
// if the size fell; otherwise it holds just the sizes and the unchanged epoch.
CompactionOutcome apply_compaction(const std::vector<Message>& messages, std::uint64_t cache_epoch,
                                   const CompactionPlan& plan, std::uint64_t floor) {
    const std::uint64_t n = messages.size();
    CompactionOutcome outcome;
    outcome.previous_epoch = cache_epoch;
    outcome.cache_epoch = cache_epoch;
    outcome.size_before = conversation_size(messages);

    // Forces floor <= s <= e within the list, with floor itself capped at n. With n = 10, floor 3
    // and keep_until 1, s is 3; remove_until 6 then gives e = 6, while remove_until 2 gives e = 3,
    // an empty range.
    const std::uint64_t s = std::min(std::max(plan.keep_until, std::min(floor, n)), n);
    const std::uint64_t e = std::max(std::min(plan.remove_until, n), s);

    std::vector<Message> out(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(s));
    // Counts the messages put in place of the removed range; the index mapping below depends on
    // it.
    std::uint64_t k = 0;
    if (plan.summary) {
        out.push_back(synthetic_user(*plan.summary));
        ++k;
    }
    // Retained messages inside the range survive, in order, behind the summary.
    for (std::uint64_t i = s; i < e; ++i) {
        if (is_retained_user_context(messages[i])) {
            out.push_back(messages[i]);
            ++k;
        }
    }
    out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(e), messages.end());

    // Replacement indexes refer to the original list. Those below the floor, on retained messages
    // or inside the removed range are ignored.
    for (const auto& [i, text] : plan.replacements) {
        if (i < floor) continue;
        if (i < n && is_retained_user_context(messages[i])) continue;
        if (s <= i && i < e) continue;
        // Positions past the range shift by what was cut and what was put in. With s = 3, e = 6
        // and k = 2, original index 7 lands at 7 - 3 + 2 = 6.
        const std::uint64_t at = i < s ? i : i - (e - s) + k;
        if (at < out.size()) out[at].text = text;
    }
    if (plan.tail_note) out.push_back(synthetic_user(*plan.tail_note));
    // Cutting the range can part calls from their results. This must come after the replacements,
    // since it may add or drop messages and so shift positions, and before the size is measured,
    // since made-up answers count too.
    repair_tool_pairing(out);

    outcome.size_after = conversation_size(out);
    // An equal size is no gain either. This also keeps the division below from seeing a zero
    // size_before.
    if (outcome.size_after >= outcome.size_before) return outcome;

    const double ratio =
        static_cast<double>(outcome.size_after) / static_cast<double>(outcome.size_before);
    // Scales the usage figures of the last assistant message only, so they fit the smaller list:
    // shrinking from 1000 to 250 bytes turns 8000 used tokens into 2000. The search stops there
    // even if that message has no meta.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (it->role != Role::Assistant) continue;
        if (it->meta) {
            auto& meta = *it->meta;
            meta.utilization = static_cast<float>(meta.utilization * ratio);
            double scaled = std::round(static_cast<double>(meta.used_tokens) * ratio);
            if (!(scaled >= 0)) scaled = 0;
            meta.used_tokens = scaled > std::numeric_limits<std::uint32_t>::max()
                                   ? std::numeric_limits<std::uint32_t>::max()
                                   : static_cast<std::uint32_t>(scaled);
        }
        break;
    }
    outcome.compacted = true;
    outcome.cache_epoch = cache_epoch + 1;
    // A net count: cutting 3 of 10 messages and adding a summary gives 2. The test avoids unsigned
    // wrap when additions outnumber the cuts.
    outcome.removed = n > out.size() ? n - out.size() : 0;
    outcome.messages = std::move(out);
    return outcome;
}

// Replaces the whole list, so messages added to the conversation after apply_compaction read it
// would be lost. Without a new list the messages stay, but the statistics are still overwritten.
void commit_compaction(Conversation& conversation, CompactionOutcome outcome) {
    if (outcome.messages) conversation.messages = std::move(*outcome.messages);
    conversation.cache_epoch = outcome.cache_epoch;
    conversation.previous_epoch = outcome.previous_epoch;
    conversation.removed = outcome.removed;
    conversation.size_before = outcome.size_before;
    conversation.size_after = outcome.size_after;
    conversation.compacted = outcome.compacted;
}

}  // namespace quorvel::kernel::message
