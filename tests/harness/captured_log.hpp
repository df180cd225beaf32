// Test helper: captures the log records of the harness targets in a temporary file.
#pragma once

#include "support/captured_log.hpp"

namespace quorvel::harness::testing {

class CapturedLog : public quorvel::testing::CapturedLog {
public:
    CapturedLog() : quorvel::testing::CapturedLog("quorvel_harness", "harness-log-") {}
};

}  // namespace quorvel::harness::testing
