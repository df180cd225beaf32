// The harness's name for the base read-write guarded lock.
#pragma once

#include "base/rw_guarded.hpp"

namespace quorvel::harness::detail {

template <typename T>
using RwGuarded = quorvel::RwGuarded<T>;

}  // namespace quorvel::harness::detail
