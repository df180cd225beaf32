// The account behind the provider as a rate-limit source: its call windows, its spend and its
// usage figure. The daemon's account client implements it; the runtime parts may hold one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "config/json_value.hpp"

namespace quorvel::coding::parts {

// One call window of the subscription account.
struct RateLimitWindow {
    std::uint64_t window_seconds = 0;
    std::int64_t call_limit = 0;
    std::int64_t calls_used = 0;
    double used_percent = 0;
    std::optional<std::string> resets_at;
    std::optional<std::int64_t> resets_in_seconds;
    bool exhausted = false;

    bool operator==(const RateLimitWindow&) const = default;
};

// Every query may fail with an error text; the spend and the usage figure are the source's own
// records, which the runtime only passes on.
class RateLimitSource {
public:
    virtual ~RateLimitSource() = default;

    virtual std::string_view debug_name() const = 0;
    // Whether this source answers for the provider of that name.
    virtual bool serves(std::string_view provider_name) const = 0;
    virtual async::Task<Result<std::vector<RateLimitWindow>>> windows() const = 0;
    virtual async::Task<Result<config::JsonValue>> spend() const = 0;
    virtual async::Task<Result<config::JsonValue>> usage_figure() const = 0;
};

}  // namespace quorvel::coding::parts
