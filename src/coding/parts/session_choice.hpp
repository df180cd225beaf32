// How a runtime start binds to a conversation on disk: a new session, a stored one, a stored one
// checked against the caller's snapshot, or none.
#pragma once

#include <string>
#include <variant>

#include "kernel/message.hpp"

namespace quorvel::coding::parts {

struct SessionChoice {
    struct New {};
    struct Resume {
        std::string id;
    };
    // The stored conversation must match `snapshot`, which the caller already holds.
    struct Restore {
        std::string id;
        kernel::SessionSnapshot snapshot;
    };
    struct Ephemeral {};

    std::variant<New, Resume, Restore, Ephemeral> value = New{};
};

}  // namespace quorvel::coding::parts
