// The account behind the current provider, as the runtime asks it about its rate limits and spend:
// an optional service of the runtime parts (none in the product until accounts exist).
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

// One rate-limit window of the account.
struct RateLimitWindow {
    std::uint64_t window_seconds = 0;
    std::int64_t call_limit = 0;
    std::int64_t calls_used = 0;
    double used_percent = 0;
    std::optional<std::string> resets_at;
    std::optional<std::uint64_t> resets_in_seconds;
    bool exhausted = false;

    bool operator==(const RateLimitWindow&) const = default;
};

// The queries fail with an error text. The spend and the third usage figure are the account's own
// records, passed on unread.
class RateLimitSource {
public:
    virtual ~RateLimitSource() = default;
    virtual std::string debug_name() const = 0;
    // Whether this source answers for the provider of that name.
    virtual bool serves(std::string_view provider_name) const = 0;
    virtual async::Task<Result<std::vector<RateLimitWindow>, std::string>> windows() = 0;
    virtual async::Task<Result<config::JsonValue, std::string>> spend() = 0;
    virtual async::Task<Result<config::JsonValue, std::string>> usage() = 0;
};

}  // namespace quorvel::coding::parts
