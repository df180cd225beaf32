// A request to start the next pass of a self-paced loop after a delay, sent to the runtime by the model.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::coding::runtime {

struct WakeupRequest {
    std::string prompt;
    std::string reason;
    std::uint32_t delay_seconds = 0;  // already clamped
};

}  // namespace quorvel::coding::runtime
