// Service URLs of our own that the configuration model refers to.
#pragma once

#include <string_view>

namespace quorvel::config {

// The maker's model gateway, default endpoint of the "verrow" preset. The lead moves this
// into the shared build-constants header once it exists.
inline constexpr std::string_view kModelGatewayBaseUrl = "https://models.verrow.dev/v1";

}  // namespace quorvel::config
