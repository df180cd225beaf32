// RuntimeCommand: what a front end sends a running runtime through its handle's command channel.
#pragma once

#include <cstdint>

namespace quorvel::coding::runtime {

// The request's tag and the generation it was made for, read from the status word when the
// request was made; a handler refuses a request made for another generation.
struct RuntimeCommand {
    std::uint8_t tag = 0;
    std::uint64_t generation = 0;
};

}  // namespace quorvel::coding::runtime
