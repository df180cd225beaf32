// Normalising images for model input: not built yet.
#include "capabilities/setup/image_normalize.hpp"

namespace quorvel::capabilities::image_normalize {

std::optional<EncodedImage> encode_jpeg(std::string_view) { return std::nullopt; }

}  // namespace quorvel::capabilities::image_normalize
