// A model's name without the vendor or path before its last slash.
#include "coding/runtime/model_short_name.hpp"

namespace quorvel::coding::vision {

std::string_view model_short_name(std::string_view model) {
    const std::size_t slash = model.rfind('/');
    return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

}  // namespace quorvel::coding::vision
