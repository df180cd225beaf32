// What a conversation snapshot request is answered with: the engine's conversation, the stored
// session and the conversation revision they belong to.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

using SharedConversation = std::shared_ptr<const std::vector<kernel::Message>>;

struct SnapshotAnswer {
    SharedConversation conversation;
    // The session as stored; for a runtime without a stored session, the conversation itself.
    std::shared_ptr<const kernel::SessionSnapshot> session;
    std::uint64_t revision = 0;
};

}  // namespace quorvel::coding::runtime
