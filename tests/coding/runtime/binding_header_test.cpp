// The header of a session-switched envelope: a runtime without a stored session shows the
// conversation it holds now, not the one it was started with.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/live_emitter.hpp"
#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::runtime {
namespace {

// Checks which conversation binding_header puts into the envelope that announces a session switch.
// The helpers build conversations of a chosen number of turns, and the test gives the runtime
// parts a loaded conversation of three turns and, in two cases, a held one of a single turn. The
// different lengths show which one was chosen.
kernel::Message header_message(kernel::Role role, std::string text) {
    kernel::Message message;
    message.role = role;
    message.text = std::move(text);
    return message;
}

// Each turn adds a user and an assistant message, numbered from 1, so header_turns(3) holds six
// messages and header_turns(0) none.
std::vector<kernel::Message> header_turns(int turns) {
    std::vector<kernel::Message> messages;
    for (int turn = 1; turn <= turns; ++turn) {
        messages.push_back(header_message(kernel::Role::User, "prompt " + std::to_string(turn)));
        messages.push_back(header_message(kernel::Role::Assistant, "answer " + std::to_string(turn)));
    }
    return messages;
}

TEST(BindingHeader, TheEnvelopeShowsTheHeldConversationOnlyWithoutAStoredSession) {
    capabilities::session::OpenedSession loaded;
    loaded.session.snapshot.messages = header_turns(3);
    kernel::SessionSnapshot shortened;
    shortened.messages = header_turns(1);
    auto held = std::make_shared<const kernel::SessionSnapshot>(std::move(shortened));
    struct Case {
        const char* name;
        std::optional<std::string> session_id;
        bool with_held;
        std::vector<kernel::Message> shown;
    };
    // In the last case a shorter conversation is held as well, yet the session id makes the loaded
    // one win: six messages are shown, not two.
    const std::vector<Case> cases{
        {"ephemeral, conversation held", std::nullopt, true, header_turns(1)},
        {"ephemeral, nothing held yet", std::nullopt, false, header_turns(3)},
        {"stored session", "s-1", true, header_turns(3)},
    };
    const RuntimeConfig config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parts::RuntimeParts parts;
        parts.session.session_id = c.session_id;
        parts.session.loaded_session = loaded;
        if (c.with_held) parts.session.live_conversation = held;
        const std::optional<BindingHeader> header = binding_header(BoundParts{parts, config, 0});
        ASSERT_TRUE(header && header->snapshot);
        EXPECT_EQ(header->snapshot->messages, c.shown);
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
