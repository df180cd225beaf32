// What a recheck hands the runtime to hold as the turn it evaluates: the conversation the person saw.
#pragma once

#include <memory>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

struct HeldTurnHandle {
    std::shared_ptr<const std::vector<kernel::Message>> conversation;
};

}  // namespace quorvel::coding::runtime
