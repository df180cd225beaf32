// The subscription usage windows a gateway reports: which quota is exhausted and when it resets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"

namespace quorvel::coding::host_rows {

struct UsageWindow {
    std::string reset_text;   // when the window resets, for display
    std::string description;  // what the window is, for display
    std::uint64_t window_secs = 0;
    std::int64_t secs_until_reset = 0;  // negative once the reset has passed
    bool quota_exhausted = false;

    bool operator==(const UsageWindow&) const = default;
};

// Backed by the gateway's account client; the product has none until accounts exist.
class UsageWindowSource {
public:
    virtual ~UsageWindowSource() = default;
    // Whether `base_url` is the gateway whose windows this source reads.
    virtual bool is_gateway(std::string_view base_url) const = 0;
    virtual async::Task<Result<std::vector<UsageWindow>>> fetch_windows() = 0;
};

}  // namespace quorvel::coding::host_rows
