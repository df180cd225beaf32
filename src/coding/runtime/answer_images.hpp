// The runtime's reading of an answer to a user-input question before the engine gets it: pictures
// in the answer are described in words first, by the runtime's image pre-describer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "config/json_value.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

struct PredescribedAnswer {
    std::string text;
    std::vector<kernel::ImageContent> images;
    // Published to the front ends as a notice when present.
    std::optional<std::string> notice;
};

// Takes the answer's text and pictures; empty when the runtime has none.
using ImagePredescriber = std::function<async::Task<PredescribedAnswer>(std::optional<std::string> text,
                                                                        std::vector<kernel::ImageContent> images)>;

struct NormalisedAnswer {
    config::JsonValue answer;
    std::optional<std::string> notice;
};

// An answer that reads as a user-input response is written back with "declined", "selected",
// "text" and, when it has pictures, "images"; with pictures and a pre-describer, the describer's
// text (none when empty) and pictures replace the answer's. Any other answer is kept as it is.
async::Task<NormalisedAnswer> normalise_user_input_answer(config::JsonValue answer, const ImagePredescriber& describer);

}  // namespace quorvel::coding::runtime
