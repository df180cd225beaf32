// A second reference to the handle a lock-guarded cell holds, taken under the cell's lock.
#pragma once

#include <memory>

#include "base/guarded.hpp"

namespace quorvel::coding::runtime {

// The lock is held only while the reference is copied; a poisoned cell ends the process with its
// text, since nothing can be trusted to hold a consistent handle after that.
template <typename T>
std::shared_ptr<T> shared_handle(Guarded<std::shared_ptr<T>>& cell) {
    return *cell.lock();
}

}  // namespace quorvel::coding::runtime
