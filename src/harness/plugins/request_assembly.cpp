// A model request assembled from the session log, and the checks made on it before it is sent.
#include "harness/plugins/request_assembly.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "config/redact.hpp"
#include "harness/prompts.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "kernel/message_assembly.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::agent_request {

namespace {
// Builds a model request from the session log and decides whether a request may be sent. Assembly
// puts the optional system prompt first, then the logged conversation, then adds the tools visible
// in the realm; `has_prompt` tells later code whether index 0 must be skipped. Two checks return a
// failure text or none: one looks for messages the log does not hold, the other for pinned
// specifications that are missing or too large together. An optional dump, switched on by an
// environment variable, records sizes and fingerprints in place of message text.
bool blank_setting(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}
}  // namespace

Assembled assemble(const plexus::Context& ctx, const Session& session) {
    Assembled out;
    if (auto prompts = service::lookup_system_prompt(ctx.core(), ctx.realm())) {
        std::string text = seams::prompt_fragments(*prompts);
        // Empty prompt text adds no message and leaves `has_prompt` false, so index 0 is then the
        // first message of the log.
        if (!text.empty()) {
            kernel::Message system;
            system.role = kernel::Role::System;
            system.text = std::move(text);
            out.messages.push_back(std::move(system));
            out.has_prompt = true;
        }
    }
    // The shared pointer keeps this conversation alive while it is copied. The request gets its
    // own messages, so changing them later does not touch the log.
    const std::shared_ptr<const std::vector<kernel::Message>> log = session::conversation(session);
    out.messages.reserve(out.messages.size() + log->size());
    out.messages.insert(out.messages.end(), log->begin(), log->end());
    if (auto toolbox = service::lookup_tools(ctx.core(), ctx.realm())) out.tools = seams::tool_definitions(*toolbox);
    // Runs last so that the dumped line counts the tools as well as the messages.
    dump_request(out, session);
    return out;
}

void dump_request(const Assembled& request, const Session& session) {
    const char* target = std::getenv("QUORVEL_DUMP_REQUEST");
    if (!target || blank_setting(target)) return;
    const std::size_t events = session::log_len(session);
    const std::uint64_t max_seq = session::last_seq(session);
    std::uint64_t total = 0;
    nlohmann::ordered_json msgs = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        const kernel::Message& m = request.messages[i];
        // Sizes are bytes, not characters: an "é" in UTF-8 adds 2. Reasoning is left out of the
        // total and appears only in the message's own "rlen".
        total += m.text.size();
        // Missing and empty reasoning look the same in the dump, both with a length of 0.
        const std::string reasoning = m.reasoning.value_or("");
        msgs.push_back(nlohmann::ordered_json{{"i", i},
                                              {"role", kernel::role_name(m.role)},
                                              {"len", m.text.size()},
                                              {"h", text::fingerprint(m.text)},
                                              {"rlen", reasoning.size()},
                                              {"rh", text::fingerprint(reasoning)},
                                              {"calls", m.tool_calls.size()}});
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    nlohmann::ordered_json line{{"ts", std::chrono::duration_cast<std::chrono::milliseconds>(now).count()},
                                {"session", session.id()},
                                {"events", events},
                                {"max_seq", max_seq},
                                {"n_msgs", request.messages.size()},
                                {"total_chars", total},
                                {"tool_defs", request.tools.size()},
                                {"msgs", std::move(msgs)}};
    config::SecretSet secrets;
    if (const char* key = std::getenv("QUORVEL_API_KEY"); key && *key) secrets.insert(key);
    // Redaction runs over the finished line, so it covers every field, the session id included. An
    // unset or empty key is not put into the set.
    std::string text = config::redact_secrets(secrets, line.dump()) + "\n";
    std::FILE* file = std::fopen(target, "a");
    // A file that cannot be opened ends the dump silently; diagnostics must not stop the request.
    // Append mode keeps the lines of earlier requests.
    if (!file) return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

namespace {

// Holds a view, not a copy, of the message text. The conversation it points into must stay alive
// as long as the set of these does.
struct LoggedText {
    kernel::Role role;
    std::string_view text;
    bool operator==(const LoggedText&) const = default;
};
struct LoggedTextHash {
    std::size_t operator()(const LoggedText& t) const {
        // Mixing in the role keeps equal texts under different roles from sharing a hash;
        // operator== still makes the decision when hashes collide.
        return std::hash<std::string_view>{}(t.text) ^ (static_cast<std::size_t>(t.role) * 0x9e3779b97f4a7c15ULL);
    }
};

}  // namespace

std::optional<std::string> check_log_invariant(const Assembled& request, const Session& session) {
    const std::shared_ptr<const std::vector<kernel::Message>> log = session::conversation(session);
    // Shifts the request against the log: with a prompt, request message 1 is compared with log
    // message 0, and the prompt itself is not checked.
    const std::size_t first = request.has_prompt ? 1 : 0;
    // A request assembled from the log holds the log's messages in their places: compared there
    // first, looked up among all of them only when a message is not in its place.
    std::unordered_set<LoggedText, LoggedTextHash> logged;
    std::string items;
    for (std::size_t i = first; i < request.messages.size(); ++i) {
        const kernel::Message& m = request.messages[i];
        const std::size_t at = i - first;
        // The bound on `at` comes first because the request may hold more messages than the log.
        // Only role and text are compared.
        if (at < log->size() && (*log)[at].role == m.role && (*log)[at].text == m.text) continue;
        // Built at the first mismatch and reused for later ones. An undisturbed request never pays
        // for it.
        if (logged.empty())
            for (const kernel::Message& l : *log) logged.insert(LoggedText{l.role, l.text});
        // A logged message found at another place is accepted, so a request that drops earlier
        // messages and shifts the rest still passes.
        if (logged.count(LoggedText{m.role, m.text})) continue;
        // Cuts by code points, not bytes, so the error text stays valid UTF-8. The ellipsis is
        // added only when something was cut.
        std::string shown(utf8::truncate_scalars(m.text, 80));
        if (shown.size() < m.text.size()) shown += "…";
        if (!items.empty()) items += "; ";
        items += std::string(kernel::role_name(m.role)) + ": " + shown;
    }
    if (items.empty()) return std::nullopt;
    return "model-visible content is not in the session log: " + items;
}

std::optional<std::string> check_task_specs(const std::vector<kernel::Message>& messages,
                                            const std::vector<LogRecord>& events, std::uint32_t context_window) {
    Result<std::vector<kernel::message::PinnedSpec>> specs = kernel::message::verify_task_specs(events);
    if (!specs) return specs.error().to_string();
    // Each message may satisfy one specification only. Two pins with the same text therefore need
    // two messages in the request; without these marks one message would count for both.
    std::vector<bool> matched(messages.size(), false);
    std::uint64_t total = 0;
    for (const kernel::message::PinnedSpec& spec : *specs) {
        const std::uint64_t len = spec.text.size();
        // Adds with saturation: a sum past the 64-bit maximum stays at the maximum instead of
        // wrapping to a small number that would pass the allowance check.
        total = total > std::numeric_limits<std::uint64_t>::max() - len ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + len;
        // The note is part of the text that must match, but only the specification's own bytes
        // count towards the total.
        const std::string wanted = std::string(kernel::message::kTaskSpecNote) + spec.text;
        bool found = false;
        for (std::size_t i = 0; i < messages.size() && !found; ++i) {
            const kernel::Message& m = messages[i];
            if (matched[i] || m.role != kernel::Role::User || m.internal_origin != kernel::message::kRetainedContextOrigin ||
                m.text != wanted)
                continue;
            matched[i] = found = true;
        }
        // The first missing specification ends the check, so absence is reported before an excess
        // in size.
        if (!found)
            return "Task specification #" + std::to_string(spec.number) +
                   " is incomplete in the model request. Unpin or restore it before continuing.";
    }
    // A total equal to the allowance passes: a window of 128,000 allows 32,000 bytes, and 32,001
    // fails. From a window of 262,144 upwards the allowance stays at 65,536.
    if (total > task_spec_allowance(context_window))
        return "Task specifications exceed the current model's context allowance. Use /spec to unpin messages or "
               "choose a larger context model.";
    return std::nullopt;
}

std::optional<std::string> check_task_specs(const std::vector<kernel::Message>& messages, const Session& session,
                                            std::uint32_t context_window) {
    // Pins are rare; only a log that has them is read whole.
    (void)session::conversation(session);
    if (!session::has_pinned_specs(session)) return std::nullopt;
    return check_task_specs(messages, session::log_events(session), context_window);
}

}  // namespace quorvel::harness::agent_request
