// What a history compaction covers: digests of large tool results, the summary plan of older turns
// and the summary written without a model.
#include "harness/plugins/compaction_plan.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "harness/agent.hpp"
#include "harness/session.hpp"
#include "kernel/anchored_summary.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::harness::compaction {

namespace {

namespace pev = kernel::session::ev;

// Works out from the session log what a compaction replaces, and writes the text that stands in
// for it. plan_digests shortens single tool results, while plan_summary gathers the requests, tool
// names and earlier summaries of older turns into a SummaryPlan. That plan becomes either a
// finished summary in model_free_summary or notes for a model in summary_notes. A finished summary
// can return later as carried text, which unpack parses line by line, so the line formats written
// and read here must change together. build_anchor renders separate material and takes no plan.
std::string cut_request(std::string_view text) {
    // Counts Unicode scalars, not bytes, so no character is split: 200 stay whole, while 201
    // become the first 200 and an ellipsis.
    if (utf8::scalar_count(text) <= kAskedChars) return std::string(text);
    return std::string(utf8::truncate_scalars(text, kAskedChars)) + "\u2026";
}

// The pieces of an earlier model-free summary, or of any other carried text.
struct Unpacked {
    std::vector<std::string> prefixes;
    std::vector<std::string> asked;
    // A set, so tools named in several summaries merge into one sorted list without repeats.
    std::set<std::string> tools;
    // Adds up across the carried summaries, so requests dropped in earlier rounds stay counted.
    std::uint64_t omitted = 0;
};

void add_prefix(Unpacked& out, std::string_view text) {
    std::string_view trimmed = quorvel::text::trim(text);
    if (!trimmed.empty()) out.prefixes.emplace_back(trimmed);
}

// "- (N earlier requests not listed)" gives N.
std::optional<std::uint64_t> omitted_count(std::string_view line) {
    constexpr std::string_view kOpen = "- (";
    constexpr std::string_view kClose = " earlier requests not listed)";
    if (!line.starts_with(kOpen) || !line.ends_with(kClose)) return std::nullopt;
    // The opening and closing texts cannot overlap in a line that matches both, so this length
    // does not go below zero.
    std::string_view digits = line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size());
    // Nineteen digits always fit in 64 bits; twenty might not, so the sum below needs no overflow
    // check.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

void unpack(Unpacked& out, std::string_view carried) {
    const std::size_t header = carried.find(kSummaryHeader);
    // Text without the full header is kept whole as a prefix. That includes summaries from the
    // utility model, which share only the header's first line.
    if (header == std::string_view::npos) {
        add_prefix(out, carried);
        return;
    }
    add_prefix(out, carried.substr(0, header));
    std::string_view body = carried.substr(header + kSummaryHeader.size());
    if (std::size_t footer = body.find(kSummaryFooter); footer != std::string_view::npos) body = body.substr(0, footer);
    while (!body.empty()) {
        const std::size_t nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        // A last line without a newline leaves the body empty, which ends the loop.
        body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
        constexpr std::string_view kTools = "Tools used: ";
        if (line.starts_with(kTools)) {
            std::string_view names = line.substr(kTools.size());
            while (true) {
                const std::size_t comma = names.find(", ");
                std::string_view name = names.substr(0, comma);
                if (!name.empty()) out.tools.emplace(name);
                if (comma == std::string_view::npos) break;
                names.remove_prefix(comma + 2);
            }
        } else if (auto n = omitted_count(line)) {
            // Tested before the plain "- " case, because this line starts the same way and would
            // otherwise be listed as a request.
            out.omitted += *n;
        } else if (line.starts_with("- ")) {
            out.asked.emplace_back(line.substr(2));
        }
    }
}

// Results digested once are skipped by later plans, so a repeated overflow finds no digests left
// and can move on to summarising turns.
std::set<std::uint64_t> rewritten_seqs(const std::vector<LogRecord>& log) {
    std::set<std::uint64_t> seqs;
    for (const LogRecord& r : log)
        if (const auto* rw = std::get_if<pev::MessagesRewritten>(&r.event))
            for (const auto& t : rw->texts) seqs.insert(t.seq);
    return seqs;
}

}  // namespace

std::vector<kernel::session::RewrittenText> plan_digests(const std::vector<LogRecord>& log) {
    // Each message names its own record: call ids may repeat across turns (or in undone ones), so a
    // result found by its call id alone could be another turn's record.
    const kernel::message::SourcedConversation conversation = kernel::message::assemble_with_sources(log);
    // Points into the caller's log, which must stay unchanged while the map is in use.
    std::map<std::uint64_t, const LogRecord*> by_seq;
    for (const LogRecord& r : log) by_seq.emplace(r.seq, &r);
    const std::set<std::uint64_t> rewritten = rewritten_seqs(log);

    std::vector<kernel::session::RewrittenText> out;
    std::set<std::uint64_t> taken;
    std::map<std::string, std::string> names;  // call id -> tool of the latest call made with it
    for (std::size_t i = 0; i < conversation.messages.size(); ++i) {
        const kernel::Message& m = conversation.messages[i];
        for (const kernel::ToolCall& call : m.tool_calls) names[call.id] = call.name;
        // The limit is in bytes and exclusive: a result of exactly 500 bytes is left alone.
        if (m.role != kernel::Role::Tool || m.text.size() <= kDigestAboveBytes || !m.tool_call_id) continue;
        const std::uint64_t seq = conversation.sources[i];
        auto record = by_seq.find(seq);
        if (record == by_seq.end()) continue;
        const auto* result = std::get_if<pev::ToolResultLogged>(&record->second->event);
        if (!result || result->call_id != *m.tool_call_id) continue;  // an answer made up during assembly
        // Skips results an earlier compaction rewrote and a second message from the same record,
        // so each record gets at most one rewrite.
        if (rewritten.count(seq) || !taken.insert(seq).second) continue;
        auto name = names.find(*m.tool_call_id);
        out.push_back({seq, kernel::message::tool_result_digest(name == names.end() ? "tool" : name->second, m.text,
                                                                 !m.is_error)});
    }
    return out;
}

std::vector<kernel::session::RewrittenText> plan_digests(const Agent& agent, const CompactionRequest& request) {
    // Any other kind of compaction gets an empty list, which sends the providers straight to the
    // summary plan.
    if (!std::holds_alternative<OverflowCompaction>(request.kind)) return {};
    return plan_digests(session::log_events(*agent.session()));
}

std::optional<SummaryPlan> plan_summary(const std::vector<LogRecord>& log, std::uint64_t current_turn,
                                        std::uint64_t keep_turns) {
    // Also guards the unsigned subtraction below, which would wrap if more turns were kept than
    // exist.
    if (keep_turns >= current_turn) return std::nullopt;
    // At turn 10 with 3 kept, the cut is 7: turns up to 7 are summarised and 8 to 10 stay as they
    // are.
    const std::uint64_t cut = current_turn - keep_turns;
    SummaryPlan plan;
    std::uint64_t lower = 0;
    std::uint64_t latest_compacted = 0;
    for (const LogRecord& r : log) {
        if (kernel::session::event_turn(r.event) <= cut) plan.through = std::max(plan.through, r.seq);
        // The latest compaction replaces the carried text of older ones and moves the lower bound
        // up. If it reached record 40 and this plan reaches 90, only records 41 to 90 are read
        // again.
        if (const auto* c = std::get_if<pev::Compacted>(&r.event); c && r.seq >= latest_compacted) {
            latest_compacted = r.seq;
            lower = c->through;
            plan.carried.assign(1, c->summary);
        }
    }
    if (plan.through == 0) return std::nullopt;
    const std::vector<std::uint64_t> undone_list = kernel::message::undone_turns(log);
    const std::set<std::uint64_t> undone(undone_list.begin(), undone_list.end());
    for (const LogRecord& r : log) {
        if (r.seq <= lower || r.seq > plan.through) continue;
        // Undone turns add nothing to the summary, though their records still count towards
        // through and are replaced with the rest.
        if (undone.count(kernel::session::event_turn(r.event))) continue;
        if (const auto* user = std::get_if<pev::UserMessage>(&r.event)) {
            plan.asked.push_back(cut_request(user->text));
        } else if (const auto* reply = std::get_if<pev::AssistantMessage>(&r.event)) {
            for (const kernel::ToolCall& call : reply->tool_calls) plan.tools.push_back(call.name);
        } else if (const auto* inj = std::get_if<pev::Injected>(&r.event);
                   inj && inj->origin.kind == kernel::session::InjectionOrigin::Kind::CompactionSummary) {
            plan.carried.push_back(inj->text);
        }
    }
    // Carried summaries alone are not enough: compacting again would only restate them.
    if (plan.asked.empty() && plan.tools.empty()) return std::nullopt;
    // Sorted first because unique removes only neighbouring repeats.
    std::sort(plan.tools.begin(), plan.tools.end());
    plan.tools.erase(std::unique(plan.tools.begin(), plan.tools.end()), plan.tools.end());
    return plan;
}

std::optional<SummaryPlan> plan_summary(const Agent& agent, std::uint64_t keep_turns) {
    const Session& log = *agent.session();
    return plan_summary(session::log_events(log), log.turn(), keep_turns);
}

std::string model_free_summary(const SummaryPlan& plan) {
    Unpacked merged;
    for (const std::string& carried : plan.carried) unpack(merged, carried);
    // New requests go after the carried ones, so trimming from the front drops the oldest.
    merged.asked.insert(merged.asked.end(), plan.asked.begin(), plan.asked.end());
    merged.tools.insert(plan.tools.begin(), plan.tools.end());
    if (merged.asked.size() > kAskedLines) {
        // If an earlier summary lists 40 requests and 5 omitted, and the plan adds 3, the 3 oldest
        // go and the omitted count becomes 8.
        const std::size_t dropped = merged.asked.size() - kAskedLines;
        merged.asked.erase(merged.asked.begin(), merged.asked.begin() + static_cast<std::ptrdiff_t>(dropped));
        merged.omitted += dropped;
    }
    std::string out;
    for (const std::string& prefix : merged.prefixes) out += prefix + "\n\n";
    out += kSummaryHeader;
    // This wording is what omitted_count matches; a change on one side only would lose the count
    // at the next compaction.
    if (merged.omitted != 0) out += "- (" + std::to_string(merged.omitted) + " earlier requests not listed)\n";
    for (const std::string& asked : merged.asked) out += "- " + asked + "\n";
    if (!merged.tools.empty()) {
        out += "Tools used: ";
        bool first = true;
        for (const std::string& name : merged.tools) {
            if (!first) out += ", ";
            out += name;
            first = false;
        }
        out += "\n";
    }
    out += kSummaryFooter;
    return out;
}

std::string summary_notes(const SummaryPlan& plan) {
    std::string notes;
    // Carried summaries go in whole, not unpacked, since the model is to condense them.
    for (const std::string& carried : plan.carried) notes += std::string(quorvel::text::trim(carried)) + "\n\n";
    if (!plan.asked.empty()) {
        if (!plan.carried.empty()) notes += "Asked since:\n";
        for (const std::string& asked : plan.asked) notes += "- " + asked + "\n";
    }
    if (!plan.tools.empty()) {
        notes += "Tools used: ";
        for (std::size_t i = 0; i < plan.tools.size(); ++i) notes += (i ? ", " : "") + plan.tools[i];
        notes += "\n";
    }
    return notes;
}

std::string build_anchor(const std::optional<std::string>& summary, const AnchorMaterial& material) {
    // Trailing space is trimmed so that the next section follows after exactly one blank line.
    std::string out = summary ? std::string(quorvel::text::trim_end(*summary)) : std::string(kernel::compaction::kAnchorMarker);
    if (!material.asked.empty()) {
        out += "\n\nRequests in the compacted turns:";
        // With 45 requests the first 5 are only counted and the last 40 are listed.
        const std::size_t skip = material.asked.size() > kAskedLines ? material.asked.size() - kAskedLines : 0;
        if (skip) out += "\n- (" + std::to_string(skip) + " earlier requests not listed)";
        // Cut here, because this material arrives at full length, unlike the requests in a
        // SummaryPlan.
        for (std::size_t i = skip; i < material.asked.size(); ++i) out += "\n- " + cut_request(material.asked[i]);
    }
    if (!material.notes.empty()) {
        out += "\n\nNotes from the compacted turns:";
        for (const std::string& note : material.notes) out += "\n- " + cut_request(note);
    }
    const std::set<std::string> tools(material.tools.begin(), material.tools.end());
    if (!tools.empty()) {
        out += "\n\nTools used: ";
        bool first = true;
        for (const std::string& name : tools) {
            out += (first ? "" : ", ") + name;
            first = false;
        }
    }
    return out + "\n";
}

}  // namespace quorvel::harness::compaction
