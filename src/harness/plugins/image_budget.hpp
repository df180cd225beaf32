// The `image-budget` row's trimming: the oldest images of a request left out, four at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "harness/llm_reply.hpp"
#include "kernel/message.hpp"

namespace quorvel::harness::image_budget {

inline constexpr std::string_view kPlaceholder =
    "[an earlier image was left out of this request to keep it under the size limit — read the file again if you "
    "need to see it]";

// Leaves out the oldest images until the rest fit `limit` bytes of encoded data, in groups of four;
// each message that lost images says so in its text.
void trim(std::vector<kernel::Message>& messages, std::uint64_t limit);

// The provider's answer that the request body is too large.
bool body_too_large(const LlmRequestError& error);

}  // namespace quorvel::harness::image_budget
