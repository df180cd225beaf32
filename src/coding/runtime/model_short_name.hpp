// The short name a model is described by to the image pre-describer.
#pragma once

#include <string_view>

namespace quorvel::coding::vision {

// The text after the model name's last "/", or the whole name when it has none.
std::string_view model_short_name(std::string_view model);

}  // namespace quorvel::coding::vision
