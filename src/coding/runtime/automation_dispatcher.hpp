// The host's automation dispatcher: the schedule service's operations as the runtime reaches them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"

namespace quorvel::coding::runtime {

// Called on a blocking thread. The payload keeps its members in written order, as the schedule
// store writes them out.
class AutomationDispatcher {
public:
    using Answer = std::variant<nlohmann::ordered_json, std::string>;  // a JSON value, or an error text

    virtual ~AutomationDispatcher() = default;
    virtual Answer dispatch(std::string_view operation, const nlohmann::ordered_json& payload,
                            const std::filesystem::path& working_dir, const async::CancelToken& cancel) = 0;
};

// The runtime task waits this long for the host's scheduler; a Stop queued behind a hung call is
// served once it passes.
inline constexpr std::chrono::seconds kDispatcherAnswerLimit{30};
inline constexpr std::string_view kDispatcherNoAnswer = "follow-up dispatcher did not answer within 30 seconds";

// One dispatch on the blocking pool, awaited at most `kDispatcherAnswerLimit` on `clock`. A call that
// outlives the limit is answered with `kDispatcherNoAnswer` and its token cancelled; the blocking
// thread is left to finish on its own and its late answer is dropped.
async::Task<AutomationDispatcher::Answer> dispatch_on_blocking_pool(std::shared_ptr<AutomationDispatcher> dispatcher,
                                                                    std::string operation,
                                                                    nlohmann::ordered_json payload,
                                                                    std::filesystem::path working_dir,
                                                                    async::CancelToken cancel,
                                                                    const Clock& clock = system_clock());

}  // namespace quorvel::coding::runtime
