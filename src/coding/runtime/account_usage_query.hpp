// The account usage query: the detached task behind a usage request, and the runtime's hand-over
// to it. Each of the source's queries is bounded; failures leave their part of the answer absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "coding/parts/rate_limit_source.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

inline constexpr std::chrono::seconds kAccountQueryLimit{3};
inline constexpr std::string_view kSpendMissingEvent = "account spend did not come back";

struct AccountUsageAnswer {
    std::vector<parts::RateLimitWindow> windows;
    std::optional<std::string> windows_error;
    std::optional<config::JsonValue> spend;
    std::optional<config::JsonValue> usage_figure;

    bool operator==(const AccountUsageAnswer&) const = default;
};

// The task's body: asks `source` (the windows alone when `windows_only`), waits for every answer
// or its time limit on `clock`, and answers `reply`. Never answers an error.
async::Task<void> answer_account_usage(std::shared_ptr<const parts::RateLimitSource> source, bool windows_only,
                                       Reply<Shared<AccountUsageAnswer>> reply, const Clock& clock);

// The window query alone, bounded by the same limit: the windows, or the error's text.
async::Task<Result<std::vector<parts::RateLimitWindow>, std::string>> bounded_rate_limit_windows(
    const parts::RateLimitSource& source, const Clock& clock);

// The runtime's rate-limit source when it serves the provider in use; none otherwise.
std::shared_ptr<const parts::RateLimitSource> serving_rate_limit_source(const RuntimeState& state);

// Tag 37: refused as busy for another generation; otherwise handed to its own task at once.
void start_account_usage_query(RuntimeState& state, command::DetachedQuery request);

}  // namespace quorvel::coding::runtime
