// Test helper: captures the records of the start-up trace target in a temporary file.
#pragma once

#include "support/captured_log.hpp"

namespace quorvel::coding::start_testing {

class CapturedStartLog : public quorvel::testing::CapturedLog {
public:
    CapturedStartLog() : quorvel::testing::CapturedLog("quorvel_coding", "coding-start-log-") {}
};

}  // namespace quorvel::coding::start_testing
