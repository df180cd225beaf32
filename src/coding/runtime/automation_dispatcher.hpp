// The host's automation dispatcher: the schedule service's operations as the runtime reaches them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"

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

// One dispatch on the blocking pool, so that the runtime task goes on serving while it waits.
async::Task<AutomationDispatcher::Answer> dispatch_on_blocking_pool(std::shared_ptr<AutomationDispatcher> dispatcher,
                                                                    std::string operation,
                                                                    nlohmann::ordered_json payload,
                                                                    std::filesystem::path working_dir,
                                                                    async::CancelToken cancel);

}  // namespace quorvel::coding::runtime
