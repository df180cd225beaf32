// Builds the anchored-summary prompts over a message range and reads the utility model's answer.
#include "capabilities/compaction/summary_request.hpp"

#include "base/async/timeout.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/compaction/compaction_settings.hpp"
#include "capabilities/compaction/history_ranges.hpp"

namespace quorvel::capabilities::compaction {

using kernel::Message;
using kernel::Role;

namespace {

// Asks the utility model to fold a range of messages into one anchored summary and checks its
// answer. request_summary builds a system and a user prompt, runs the request under a timeout and
// wraps the answer with marker and reference note. That layout is what previous_summary takes
// apart in a later compaction, so a new summary updates the old one instead of starting over. An
// incomplete, oversized or blank answer gives no summary, and the failure value tells the caller
// why.
constexpr std::size_t kLongestSummaryBytes = 65149;
constexpr std::uint32_t kSummaryOutputTokens = 16000;
// Must equal the head plus the tail below (1,500 + 500); otherwise the reported count of dropped
// characters would be wrong.
constexpr std::size_t kToolCutAbove = 2000;
constexpr std::size_t kToolKeepHead = 1500;
constexpr std::size_t kToolKeepTail = 500;
// Only the start of kReferenceNote, so a note whose later wording differs is still recognised and
// skipped up to its closing bracket.
constexpr std::string_view kNoteOpening = "[Compressed summary of EARLIER conversation context";

constexpr std::string_view kStructure =
    "Output exactly this Markdown structure, in this order, every section present:\n"
    "\n"
    "## Goal\n"
    "- [single-sentence task summary, or (none)]\n"
    "\n"
    "## Constraints & Preferences\n"
    "- [user constraints/preferences/specs, or (none)]\n"
    "\n"
    "## Progress\n"
    "### Done\n"
    "- [completed work, or (none)]\n"
    "### In Progress\n"
    "- [current work, or (none)]\n"
    "### Blocked\n"
    "- [blockers, or (none)]\n"
    "\n"
    "## Key Decisions\n"
    "- [decision and why, or (none)]\n"
    "\n"
    "## Next Steps\n"
    "- [ordered next actions, or (none)]\n"
    "\n"
    "## Critical Context\n"
    "- [important technical facts, errors, open questions, or (none)]\n"
    "\n"
    "## Relevant Files\n"
    "- [path: why it matters, or (none)]\n"
    "\n"
    "Rules: terse bullets, never prose paragraphs. Preserve exact file paths, commands, error strings, and "
    "identifiers. Keep every section even when empty.";

std::string_view role_label(Role role) {
    switch (role) {
        case Role::System: return "SYSTEM";
        case Role::User: return "USER";
        case Role::Assistant: return "ASSISTANT";
        case Role::Tool: return "TOOL";
    }
    // Reached only by a value outside the enumerators, since every named role returns above.
    return "USER";
}

// A tool result longer than 2,000 characters keeps its first 1,500 and last 500.
void append_cut_tool_text(std::string& out, std::string_view text) {
    // Counts characters, not bytes. A text of 10,000 characters becomes its first 1,500, a line
    // saying 8000 were truncated, and its last 500.
    const std::size_t chars = utf8::scalar_count(text);
    if (chars <= kToolCutAbove) {
        out += text;
        return;
    }
    out += utf8::truncate_scalars(text, kToolKeepHead);
    out += "\n[truncated " + std::to_string(chars - kToolCutAbove) + " chars]\n";
    // The byte length of the first chars - 500 characters is the offset where the tail starts, so
    // the cut never splits a multi-byte character.
    const std::size_t tail_start = utf8::truncate_scalars(text, chars - kToolKeepTail).size();
    out += text.substr(tail_start);
}

std::string_view strip_marker_and_space(std::string_view text) {
    if (text.starts_with(kAnchorMarker)) text.remove_prefix(kAnchorMarker.size());
    return text::trim_start(text);
}

}  // namespace

// Searches backwards, so the latest summary in the range decides. If that one is blank the result
// is none, and older ones are not tried.
std::optional<std::string> previous_summary(const std::vector<Message>& messages, std::size_t from, std::size_t to) {
    to = std::min(to, messages.size());
    for (std::size_t i = to; i > from; --i) {
        const Message& m = messages[i - 1];
        if (!is_anchored_summary(m)) continue;
        std::string_view rest = strip_marker_and_space(m.text);
        if (rest.starts_with(kNoteOpening)) {
            const std::size_t close = rest.find(']');
            // A note with no closing bracket leaves no way to tell where the summary begins, so
            // the text counts as blank.
            rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
        }
        rest = text::trim(rest);
        if (rest.empty()) return std::nullopt;
        return std::string(rest);
    }
    return std::nullopt;
}

std::string summary_transcript(const std::vector<Message>& messages, std::size_t from, std::size_t to) {
    std::string out;
    to = std::min(to, messages.size());
    for (std::size_t i = from; i < to; ++i) {
        const Message& m = messages[i];
        // Earlier summaries are not history to be summarised again; the latest one enters the
        // prompt through its own block.
        if (is_anchored_summary(m)) continue;
        out += role_label(m.role);
        out += ": ";
        if (m.role == Role::Tool) {
            if (m.is_error) out += "[error] ";
            append_cut_tool_text(out, m.text);
        } else {
            out += m.text;
        }
        if (!m.images.empty()) {
            // With an empty text the role label already ends in a space, so a separator is added
            // only after real text.
            if (!m.text.empty()) out += ' ';
            out += "[" + std::to_string(m.images.size()) + " image(s) attached]";
        }
        out += '\n';
    }
    return out;
}

std::string summary_system_prompt() {
    return "You are an anchored context summarization assistant for a coding session. Summarize only the "
           "conversation history you are given. If a <previous-summary> block is present, treat it as the current "
           "anchored summary and UPDATE it: preserve still-true details, remove stale ones, and merge in new facts — "
           "do not rewrite unchanged sections from scratch. Always output the exact section structure requested, "
           "keeping every section (write \"(none)\" when empty). Do not answer the conversation. Do not mention that "
           "you are summarizing or compacting. Respond in the same language as the conversation.";
}

// The order is the update or create instruction, the required structure, the optional focus, then
// the transcript. The previous summary and the transcript come from the same range.
std::string summary_user_prompt(const std::vector<Message>& messages, std::size_t from, std::size_t to,
                                const std::optional<std::string>& focus) {
    std::string out;
    if (auto previous = previous_summary(messages, from, to)) {
        out += "Update the anchored summary below using the new conversation history. Preserve the decisions, "
               "constraints, and file paths it records, removing only details the new history supersedes; merge in "
               "new facts.\n<previous-summary>\n";
        // Keeps the block closed exactly once, whatever the earlier summary says.
        out += text::replace_all(std::move(*previous), "previous-summary", "previous_summary");
        out += "\n</previous-summary>\n\n";
    } else {
        out += "Create a new anchored summary from the conversation history.\n\n";
    }
    out += kStructure;
    if (focus) {
        const std::string_view trimmed = text::trim(*focus);
        // A blank focus, such as a command given without an argument, adds no sentence.
        if (!trimmed.empty()) {
            out += "\n\nPay special attention to anything related to: ";
            out += trimmed;
            out += ".";
        }
    }
    out += "\n\nConversation history to summarize:\n\n";
    out += summary_transcript(messages, from, to);
    return out;
}

// Strips the marker and the note if the model echoed them, so that each appears exactly once in
// the result. Blank text must yield none, or the history would be replaced by a bare header.
std::optional<std::string> anchored_summary_text(std::string_view answer) {
    std::string_view rest = strip_marker_and_space(text::trim(answer));
    if (rest.starts_with(kReferenceNote)) rest = text::trim_start(rest.substr(kReferenceNote.size()));
    if (rest.empty()) return std::nullopt;
    std::string out;
    // The extra 2 bytes are the two newlines.
    out.reserve(kAnchorMarker.size() + kReferenceNote.size() + rest.size() + 2);
    out += kAnchorMarker;
    out += '\n';
    out += kReferenceNote;
    out += '\n';
    out += rest;
    return out;
}

namespace {

// The model's answer, or none on any failure of the request or its stream.
async::Task<std::optional<std::string>> run_summary_request(provider::ProviderPtr model,
                                                            std::vector<Message> prompt) {
    provider::RequestOptions options;
    options.max_tokens = kSummaryOutputTokens;
    auto opened = co_await model->request(prompt, {}, options);
    // Index 0 holds the opened stream; any other alternative means the request did not start.
    if (opened.index() != 0) co_return std::nullopt;
    provider::EventStreamPtr stream = std::move(std::get<0>(opened));
    std::string text;
    bool complete = false;
    for (;;) {
        auto event = co_await stream->next();
        // A stream that ends before its Done event leaves `complete` false, so partial text is
        // discarded rather than used as a summary.
        if (!event) break;
        if (const auto* delta = std::get_if<kernel::provider::event::Text>(&*event)) {
            // Checked before appending, so the text never grows past the limit. An oversized
            // answer is dropped whole, not cut: 65,000 bytes plus 149 still pass, plus 150 fail.
            if (text.size() + delta->text.size() > kLongestSummaryBytes) co_return std::nullopt;
            text += delta->text;
        } else if (std::holds_alternative<kernel::provider::event::Error>(*event)) {
            co_return std::nullopt;
        } else if (const auto* done = std::get_if<kernel::provider::event::Done>(&*event)) {
            // An answer stopped by the output limit could lack its last sections, so it is
            // rejected like an error. Events of other kinds are ignored by this loop.
            if (done->truncated) co_return std::nullopt;
            complete = true;
            break;
        }
    }
    if (!complete) co_return std::nullopt;
    co_return text;
}

}  // namespace

// Failures are reported in the result. `failure` has meaning only when `summary` is empty, because
// it starts as Failed and keeps that value on success too.
async::Task<SummaryResult> request_summary(provider::ProviderPtr model, Clock& clock,
                                           const std::vector<Message>& messages, std::size_t from, std::size_t to,
                                           std::optional<std::string> focus) {
    SummaryResult result;
    if (!model) {
        result.failure = SummaryFailure::NoClient;
        co_return result;
    }
    std::vector<Message> prompt(2);
    prompt[0].role = Role::System;
    prompt[0].text = summary_system_prompt();
    prompt[1].role = Role::User;
    prompt[1].text = summary_user_prompt(messages, from, to, focus);

    // Model and prompt are moved in, so the task owns all it needs and does not depend on this
    // function's locals.
    auto summarising = run_summary_request(std::move(model), std::move(prompt));
    // One time limit covers both opening the request and reading the whole stream, so a slow but
    // steady answer can also time out.
    auto answered = co_await async::with_timeout_on(clock, kSummaryTimeout, std::move(summarising));
    if (!answered) {
        result.failure = answered.error().kind() == ErrorKind::timed_out ? SummaryFailure::TimedOut
                                                                         : SummaryFailure::Failed;
        co_return result;
    }
    // The outer value says the task finished in time, the inner one that the stream completed. If
    // the inner one is none or its text is blank, the summary stays empty and the default Failed
    // applies.
    if (*answered) result.summary = anchored_summary_text(**answered);
    co_return result;
}

}  // namespace quorvel::capabilities::compaction
