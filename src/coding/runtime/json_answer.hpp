// A command's answer that is a JSON value, kept with its members in written order.
#pragma once

#include "config/json_value.hpp"

namespace quorvel::coding::runtime {

struct JsonAnswer {
    config::OrderedJsonValue value;
};

}  // namespace quorvel::coding::runtime
