// The records of an undo and a conversation replacement as they travel between a front end and
// the runtime: the plan, the commit request and its answer, and the replacement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

struct UndoPlan {
    kernel::SessionSnapshot target;
    std::optional<std::string> prompt;  // the prompt taken back, for the input line
    std::uint64_t prompt_number = 0;
    std::uint64_t prompt_count = 0;  // user prompts before the undo
    bool operator==(const UndoPlan&) const = default;
};

struct UndoCommitRequest {
    UndoPlan plan;
    // The conversation the sender saw (its snapshot answer); none skips the conflict check.
    std::shared_ptr<const kernel::SessionSnapshot> expected;
    std::optional<std::uint64_t> turn_id;  // the agent's log entry to mark as rewound
};

struct UndoCommitAnswer {
    std::optional<std::string> prompt;
    std::shared_ptr<const kernel::SessionSnapshot> session;  // the conversation after the commit
    std::uint64_t generation = 0;
    std::uint64_t prompt_number = 0;
    std::uint64_t prompt_count = 0;
};

struct ConversationReplacement {
    kernel::SessionSnapshot target;
    // The conversation the replacement was prepared against; none skips the conflict check.
    std::shared_ptr<const kernel::SessionSnapshot> expected;
};

}  // namespace quorvel::coding::runtime
