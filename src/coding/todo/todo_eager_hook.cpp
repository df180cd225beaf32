// The `todo-eager` hook: a plan asked for, or forced, on the first request of a turn with no open list.
#include <algorithm>

#include "base/text.hpp"
#include "coding/on_harness/host_layer_todo.hpp"
#include "coding/todo/todo_hooks.hpp"
#include "coding/todo/todo_texts.hpp"

namespace quorvel::coding::todo_hooks {

namespace todo_eager_detail {

bool is_ascii_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
    // comparison.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An ASCII signal must stand as a whole word; any of its occurrences may qualify.
bool has_signal(std::string_view text, std::string_view signal) {
    // Word boundaries are judged by ASCII letters and digits only, so a signal with other
    // characters matches anywhere.
    if (!is_ascii(signal)) return text.find(signal) != std::string_view::npos;
    // Moves on by one character after a rejected hit. For "fix" in "prefix fix", the hit at 3
    // fails because of the "e" before it, and the one at 7 qualifies.
    for (std::size_t at = text.find(signal); at != std::string_view::npos; at = text.find(signal, at + 1)) {
        const bool before = at > 0 && is_ascii_word_char(text[at - 1]);
        const std::size_t end = at + signal.size();
        const bool after = end < text.size() && is_ascii_word_char(text[end]);
        if (!before && !after) return true;
    }
    return false;
}

// Matches plain substrings without the whole-word check of has_signal, so a phrase may also match
// inside a longer word.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

}  // namespace todo_eager_detail

EagerSettings eager_settings(config::TodoEager eager, std::string_view model, std::string_view provider_kind) {
    const on_harness::TodoEagerValues values = on_harness::todo_eager_values(eager, model, provider_kind);
    switch (values.mode) {
        case config::TodoEager::always: return {EagerMode::Force, false};
        // The wording is classified only if the setting was left on auto_ and the model counts as
        // a flash model; an explicit preferred always gets the plain request.
        case config::TodoEager::preferred: return {EagerMode::Nudge, eager == config::TodoEager::auto_ && values.flash_model};
        case config::TodoEager::auto_: break;
    }
    return {EagerMode::Off, false};
}

std::string_view classified_prompt(std::string_view lowered) {
    namespace ted = todo_eager_detail;
    const bool signal = std::any_of(kEngineeringSignals.begin(), kEngineeringSignals.end(),
                                    [&](std::string_view s) { return ted::has_signal(lowered, s); });
    // An engineering signal is required for kEagerSignals. A read-only phrase then cancels it,
    // unless an explicit request is present as well.
    if (!signal) return kEagerAsk;
    if (!ted::contains_any(lowered, kReadOnlyPhrases) || ted::contains_any(lowered, kExplicitRequests))
        return kEagerSignals;
    return kEagerAsk;
}

bool TodoEagerHook::no_open_plan(const Conversation& request, const kernel::RoundContext& round) const {
    // Tested first, so later rounds and Off mode return without restoring the state or touching
    // the sidecar.
    if (round.round != 1 || settings_.mode == EagerMode::Off) return false;
    const std::optional<parts::TodoState> state = conversation_todo_state(request, *sidecars_, round.session_id);
    if (!state) return true;
    // all_of is true for an empty list, so a list without items also counts as no open plan.
    return std::all_of(state->items.begin(), state->items.end(), [](const capabilities::tools::todo::TodoItem& t) {
        return t.status == capabilities::tools::todo::TodoStatus::Completed;
    });
}

kernel::Hook::Async<void> TodoEagerHook::pre_request(Conversation& request, const kernel::RoundContext& round) {
    if (!no_open_plan(request, round)) co_return;
    std::string_view text = kEagerAsk;
    if (settings_.mode == EagerMode::Force) {
        text = kEagerForce;
    } else if (settings_.classify) {
        for (auto m = request.rbegin(); m != request.rend(); ++m)
            if (m->role == kernel::Role::User && !m->synthetic) {
                // The lowered string is a temporary, but the returned view refers to one of the
                // fixed texts and not to the argument, so it stays valid.
                text = classified_prompt(quorvel::text::ascii_lower(m->text));
                break;
            }
    }
    kernel::Message note;
    note.role = kernel::Role::User;
    note.synthetic = true;
    note.text = std::string(text);
    request.push_back(std::move(note));
    co_return;
}

kernel::Hook::Async<void> TodoEagerHook::on_request_options(const Conversation& request, kernel::ChatOptions& options,
                                                            const kernel::RoundContext& round) {
    if (settings_.mode != EagerMode::Force || !no_open_plan(request, round)) co_return;
    // A tool choice of None is kept, so a request that rules out tools is not forced into a call.
    if (options.tool_choice.kind != kernel::ToolChoice::Kind::None)
        options.tool_choice = kernel::ToolChoice::specific("todowrite");
    co_return;
}

}  // namespace quorvel::coding::todo_hooks
