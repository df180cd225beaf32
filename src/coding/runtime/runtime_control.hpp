// RuntimeControl: what command rows hold to send requests to the running runtime.
#pragma once

#include "coding/runtime/runtime_handle.hpp"

namespace quorvel::coding::runtime {

struct RuntimeControl {
    RuntimeHandle handle;
};

}  // namespace quorvel::coding::runtime
