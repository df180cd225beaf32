// `/spec`: the person's review of original user messages, and pins that keep them verbatim.
#include "harness/plugins/task_specs_row.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/agent.hpp"
#include "harness/request_inputs.hpp"
#include "harness/session.hpp"
#include "harness/spec_candidates.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::harness::task_specs {

namespace task_specs_detail {

namespace ev = kernel::session::ev;
using Json = nlohmann::ordered_json;

// Answers `/spec` in four forms: list, show, pin and unpin. `answer` splits the input and picks
// the form; each form then works on a `Snapshot`, a copy of the log with the pins and the budget
// derived from it. Pins have no store of their own: `change` appends a retention event to the log,
// and the next snapshot reads the pins back from there. Reading takes no agent lock, while a
// change takes the lock first, then checks the status, then takes its snapshot, so that it judges
// the same log it appends to.
constexpr std::string_view kMissingText = "Original message is missing or withdrawn";
constexpr std::string_view kMissingShown =
    "[Original message is missing or withdrawn. Unpin this specification to recover.]";
constexpr std::string_view kMissingPreview = "Missing source — unpin to recover";

Error spec_error(std::string_view text) { return Error(ErrorKind::invalid_input, std::string(text)); }

// The test subtracts instead of adding, so it cannot wrap itself. With a = max - 1 and b = 5, max
// - a is 1, 5 is greater, and the sum stays at max; a wrapped sum would be small and would pass
// the budget check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What every run starts from: a copy of the log, its pins and the budget.
struct Snapshot {
    std::vector<LogRecord> records;
    std::vector<kernel::message::PinnedSource> pins;  // ascending seq
    std::set<std::uint64_t> visible;                  // seqs of records outside undone turns
    // Stays 0 without a model, and `change` then refuses every pin.
    std::uint64_t budget = 0;

    // The pointer leads into `pins`, so it holds only while this snapshot lives unchanged; null
    // means that the seq is not pinned.
    const kernel::message::PinnedSource* pin(std::uint64_t seq) const {
        auto it = std::find_if(pins.begin(), pins.end(), [seq](const auto& p) { return p.seq == seq; });
        return it == pins.end() ? nullptr : &*it;
    }
    std::uint64_t pinned_bytes() const {
        std::uint64_t total = 0;
        for (const auto& p : pins) total = saturating_add(total, p.bytes);
        return total;
    }
    // The candidate message with that seq: a user message of a turn that was not undone.
    const ev::UserMessage* candidate(std::uint64_t seq) const {
        // Tested before the search because `records` still holds the records of undone turns. A
        // seq that belongs to some other kind of event also gives null, through `get_if`.
        if (!visible.contains(seq)) return nullptr;
        for (const LogRecord& r : records)
            if (r.seq == seq) return std::get_if<ev::UserMessage>(&r.event);
        return nullptr;
    }
};

// A quarter of the conversation model's window, at most 64 KiB; 0 without a model.
std::uint64_t budget_of(const Agent& agent) {
    const plexus::Context& ctx = agent.context();
    auto llm = service::lookup_llm(ctx.core(), ctx.realm());
    if (!llm || !llm->backend()) return 0;
    // A window of 200,000 gives 50,000; one of 400,000 would give 100,000 and is cut to 65,536.
    return std::min<std::uint64_t>(llm->backend()->context_window() / 4, kMaxBudgetBytes);
}

Snapshot snapshot_of(const Agent& agent) {
    Snapshot s;
    s.records = session::log_events(*agent.session());
    s.pins = kernel::message::pinned_sources(s.records);
    // The positions are indexes into `records`; they are turned into seqs here because pins,
    // candidates and the person's input all name messages by seq.
    for (std::size_t at : kernel::message::live_record_positions(s.records)) s.visible.insert(s.records[at].seq);
    s.budget = budget_of(agent);
    return s;
}

// The words are views into `text`, which must outlive them. "  pin  42 " gives "pin" and "42";
// blank input gives an empty vector. The cast to unsigned char is needed because `isspace` is
// undefined for negative values, which UTF-8 bytes can be.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::optional<std::uint64_t> sequence_of(std::string_view word) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word has to be consumed: "12x" stops at the x and is refused, as are "-1" and a
    // number beyond 64 bits.
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// Pinned messages come first in ascending seq and appear on every page; `before` pages only
// through the unpinned ones that follow.
CommandResult list(const Agent& agent, const Snapshot& s, std::optional<std::uint64_t> before) {
    const std::set<std::uint64_t> pinned_seqs = [&] {
        std::set<std::uint64_t> out;
        for (const auto& p : s.pins) out.insert(p.seq);
        return out;
    }();
    std::vector<Json> entries;  // every candidate, oldest first
    const spec::VisibleTest visible = [&](const LogRecord& r) { return s.visible.contains(r.seq); };
    spec::candidate_entries(s.records, visible, std::nullopt, pinned_seqs, [&](Json entry) {
        entries.push_back(std::move(entry));
        return true;
    });

    Json items = Json::array();
    for (const auto& p : s.pins) {
        // A pin may outlive its source. It is still listed, with zeros for turn and time and a
        // preview that says so, because the person needs its seq to unpin it.
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Json& e) { return e["seq"] == p.seq; });
        Json item;
        item["seq"] = p.seq;
        item["turn"] = it == entries.end() ? Json(0) : (*it)["turn"];
        item["at"] = it == entries.end() ? Json(0) : (*it)["at"];
        item["bytes"] = p.bytes;
        item["preview"] = it == entries.end() ? Json(std::string(kMissingPreview)) : (*it)["preview"];
        item["pinned"] = true;
        items.push_back(std::move(item));
    }

    std::vector<const Json*> unpinned;  // below `before`, newest first
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if ((*it)["pinned"].get<bool>()) continue;
        // The bound is exclusive, so passing the last answer's `next_before` goes on without
        // showing a message twice.
        if (before && (*it)["seq"].get<std::uint64_t>() >= *before) continue;
        unpinned.push_back(&*it);
    }
    // Three pins leave 29 places, and eight or more leave 24. The `min` also keeps this unsigned
    // subtraction from wrapping when a log holds more pins than the limit.
    const std::size_t room = kListItems - std::min(s.pins.size(), kMaxPinned);
    const std::size_t taken = std::min(room, unpinned.size());
    for (std::size_t i = 0; i < taken; ++i) items.push_back(*unpinned[i]);

    Json out;
    out["session_id"] = agent.name();
    out["items"] = std::move(items);
    // The seq of the last unpinned message shown, or null when none is left. With 3 pins and 40
    // unpinned messages, 29 are taken and the 29th gives the value. The test for `taken > 0`
    // guards the index.
    out["next_before"] = taken < unpinned.size() && taken > 0 ? (*unpinned[taken - 1])["seq"] : Json(nullptr);
    out["pinned_count"] = s.pins.size();
    out["pinned_bytes"] = s.pinned_bytes();
    out["budget_bytes"] = s.budget;
    return json::dump_compact(out);
}

CommandResult show(const Snapshot& s, std::uint64_t seq) {
    const ev::UserMessage* message = s.candidate(seq);
    const bool pinned = s.pin(seq) != nullptr;
    // Refused only when the message is neither a candidate nor pinned; a pin without its source
    // gets the placeholder text, which tells how to recover.
    if (!message && !pinned) return spec_error(kMissingText);
    const std::string text = message ? message->text : std::string(kMissingShown);
    // Text above this limit could not be pinned anyway, since the budget never exceeds
    // `kMaxBudgetBytes`, which is far smaller.
    if (text.size() > kMaxShownBytes) return spec_error("Message exceeds review limit; it cannot be pinned");
    Json out;
    out["seq"] = seq;
    out["text"] = text;
    out["pinned"] = pinned;
    out["bytes"] = text.size();
    out["budget_bytes"] = s.budget;
    out["pinned_bytes"] = s.pinned_bytes();
    return json::dump_compact(out);
}

std::string budget_exceeded(std::uint64_t total, std::uint64_t budget) {
    return "Task specification budget exceeded (" + std::to_string(total) + " / " + std::to_string(budget) +
           " UTF-8 bytes; at most 8 messages). Unpin another message or shorten this specification.";
}

bool has_visible_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
}

// Pin or unpin under the agent's lock, from the status check to the commit.
CommandResult change(Agent& agent, std::uint64_t seq, bool pin) {
    auto lock = agent::lock_task_specs(agent);
    if (!lock) return std::move(lock).error();
    // Any status but Idle is refused, and the check is made with the lock already held.
    if (agent::status(agent) != AgentStatus::Idle) return spec_error(kBusyText);
    const Snapshot s = snapshot_of(agent);
    const ev::UserMessage* message = s.candidate(seq);
    const kernel::message::PinnedSource* current = s.pin(seq);

    if (pin) {
        // Only pinning demands that the existing pins verify. Unpinning skips this, or a broken
        // pin could not be removed.
        if (auto valid = kernel::message::verify_task_specs(s.records); !valid) return spec_error(valid.error().message());
        if (!message) return spec_error(kMissingText);
        // The message's own size plus all other pins. An earlier pin of the same seq is left out,
        // so pinning it again does not count it twice. With pins of 20,000 and 25,000 bytes and a
        // new message of 6,000, the total is 51,000 and a budget of 50,000 refuses it.
        std::uint64_t total = message->text.size();
        for (const auto& p : s.pins)
            if (p.seq != seq) total = saturating_add(total, p.bytes);
        // Four conditions share one refusal: the text is not blank, there is a budget, the total
        // fits it, and there is a free place unless this seq already holds one.
        const bool fits = has_visible_character(message->text) && s.budget != 0 && total <= s.budget &&
                          (s.pins.size() < kMaxPinned || current);
        if (!fits) return spec_error(budget_exceeded(total, s.budget));
    } else if (!current) {
        // Unpinning what is not pinned succeeds without adding to the log.
        return json::dump_compact(Json{{"seq", seq}, {"pinned", false}});
    }

    // Only an unpin can arrive here without a message, since a pin was refused above.
    const std::string text = message ? message->text : std::string();
    Session& log = *agent.session();
    // Filed under a turn that still counts: a pin under an undone turn would be dropped unseen.
    const std::uint64_t turn = kernel::message::newest_live_turn(s.records, log.turn());
    const plexus::Context& ctx = agent.context();
    // The event carries the size and hash of the text, not the text itself; the message stays
    // where it is in the log.
    session::commit(ctx.core(), ctx.realm(), log,
                    ev::ContextRetention{turn, seq, pin, text.size(), hash::sha256_hex(text)});
    return json::dump_compact(Json{{"seq", seq}, {"pinned", pin}});
}

class SpecCommand final : public Command {
public:
    HarnessCommandSpec spec() const override {
        HarnessCommandSpec spec;
        spec.name = "spec";
        spec.description = "Review and retain original task specifications";
        spec.usage = "[list [before]|show <seq>|pin <seq>|unpin <seq>]";
        return spec;
    }

    // `input` is a by-value parameter, so it lives in the coroutine frame and the views that
    // `answer` cuts from it stay valid.
    async::Task<CommandResult> run(AgentRef agent, std::string input) override { co_return answer(agent, input); }

    static CommandResult answer(const AgentRef& agent, std::string_view input) {
        if (!agent || !agent->session()) return spec_error("this agent has no session log");
        const std::vector<std::string_view> words = words_of(input);
        const std::string_view sub = words.empty() ? std::string_view("list") : words[0];
        std::optional<std::uint64_t> seq;
        if (words.size() >= 2) {
            // Parsed before the subcommand is checked, so `/spec foo bar` is told about the
            // sequence and `/spec foo` about the usage.
            seq = sequence_of(words[1]);
            if (!seq) return spec_error("Invalid message sequence");
        }
        const bool known = sub == "list" || sub == "show" || sub == "pin" || sub == "unpin";
        if (words.size() > 2 || !known) return spec_error(kUsageText);
        // For `list` the number is optional and serves as the `before` bound; the other three
        // cannot go on without it.
        if (sub == "list") return list(*agent, snapshot_of(*agent), seq);
        if (!seq) return spec_error("Select a message first");
        if (sub == "show") return show(snapshot_of(*agent), *seq);
        return change(*agent, *seq, /*pin=*/sub == "pin");
    }
};

}  // namespace task_specs_detail

CommandHandle make_spec_command() { return std::make_shared<task_specs_detail::SpecCommand>(); }

// Goes straight to the static `answer`, so a caller without a command object gets the same parsing
// and the same refusals.
CommandResult run_command(const AgentRef& agent, std::string_view arguments) {
    return task_specs_detail::SpecCommand::answer(agent, arguments);
}

}  // namespace quorvel::harness::task_specs
