// The session title rows: `session-title-first-prompt` and `session-title-model` fill the
// `session-title` seam; `session-title-on-first-prompt` asks it in the background when the first
// prompt of an untitled session lands, and logs the answer as a `titled` event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "harness/events.hpp"
#include "harness/session_title.hpp"
#include "harness/title_task.hpp"
#include "harness/weak_context.hpp"
#include "plexus/context.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::session_title {

inline constexpr std::string_view kSystemText =
    "You name conversations. Given the first message a person sent, reply with a short title for the conversation: "
    "at most eight words, in the person's own language, no quotes, no trailing period, and nothing but the title.";
inline constexpr std::size_t kPromptChars = 2000;
// An answer past this many bytes is cut off there.
inline constexpr std::size_t kAnswerBytes = 512;

class FirstPromptTitle final : public plexus::SessionTitle {
public:
    FirstPromptTitle(std::uint64_t max_words, std::uint64_t max_bytes) : max_words_(max_words), max_bytes_(max_bytes) {}
    std::string describe() const override { return "first prompt, truncated"; }
    async::Task<std::optional<std::string>> title(std::shared_ptr<const Session> session) override;

private:
    std::uint64_t max_words_;
    std::uint64_t max_bytes_;
};

class ModelTitle final : public plexus::SessionTitle {
public:
    ModelTitle(std::optional<std::uint32_t> max_tokens, std::chrono::seconds timeout, const plexus::Context& ctx,
               std::uint64_t max_words, std::uint64_t max_bytes, Clock& clock)
        : max_tokens(max_tokens), timeout(timeout), mounted(ctx), max_words(max_words), max_bytes(max_bytes),
          clock(clock) {}
    std::string describe() const override;
    async::Task<std::optional<std::string>> title(std::shared_ptr<const Session> session) override;

    std::optional<std::uint32_t> max_tokens;
    std::chrono::seconds timeout;
    WeakContext mounted;  // where the models are looked up
    std::uint64_t max_words;
    std::uint64_t max_bytes;
    Clock& clock;  // the time-out's
};

// The side call's answer to the first prompt, possibly empty; none when no model could be asked,
// the call failed or `timeout` ran out.
async::Task<std::optional<std::string>> ask_model(const ModelTitle& titler, std::string prompt);

// What `session-title-on-first-prompt` keeps: where it was mounted and the keys in flight.
struct TitleHandler {
    WeakContext mounted;
    std::shared_ptr<title_task::InFlight> in_flight;
};

// The committed-event handler: starts a title task for an untitled session's user message.
void on_user_message(const TitleHandler& handler, const EventCommitted& committed);

std::shared_ptr<plexus::Plugin> first_prompt_row();
std::shared_ptr<plexus::Plugin> model_row(Clock& clock = system_clock());
std::shared_ptr<plexus::Plugin> on_first_prompt_row();

}  // namespace quorvel::harness::session_title
