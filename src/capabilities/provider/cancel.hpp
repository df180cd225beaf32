// The cancellation token of the provider layer.
#pragma once

#include "base/async/cancel.hpp"

namespace quorvel::capabilities::provider {

using CancelToken = async::CancelToken;

}  // namespace quorvel::capabilities::provider
