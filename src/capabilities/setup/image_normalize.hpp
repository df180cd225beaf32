// Normalising images for model input; not built yet, so images are used as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::capabilities::image_normalize {

struct EncodedImage {
    std::string media_type;
    std::string bytes;
};

// None: the image is sent unchanged.
std::optional<EncodedImage> encode_jpeg(std::string_view bytes);

}  // namespace quorvel::capabilities::image_normalize
