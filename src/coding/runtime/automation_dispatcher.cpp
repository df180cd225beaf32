// Running an automation dispatch off the runtime task.
#include "coding/runtime/automation_dispatcher.hpp"

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"

namespace quorvel::coding::runtime {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<AutomationDispatcher::Answer> dispatch_on_blocking_pool(std::shared_ptr<AutomationDispatcher> dispatcher,
                                                                    std::string operation,
                                                                    nlohmann::ordered_json payload,
                                                                    std::filesystem::path working_dir,
                                                                    async::CancelToken cancel) {
    auto call = [dispatcher = std::move(dispatcher), operation = std::move(operation), payload = std::move(payload),
                 working_dir = std::move(working_dir), cancel = std::move(cancel)]() {
        // The host's scheduler is outside code: a throw becomes its error text, so the runtime task
        // that awaits it goes on serving.
        try {
            return dispatcher->dispatch(operation, payload, working_dir, cancel);
        } catch (const std::exception& thrown) {
            return AutomationDispatcher::Answer(std::string("follow-up dispatcher failed: ") + thrown.what());
        } catch (...) {
            return AutomationDispatcher::Answer(std::string("follow-up dispatcher failed"));
        }
    };
    auto running = async::spawn_blocking(std::move(call));
    co_return co_await std::move(running);
}
#pragma GCC diagnostic pop

}  // namespace quorvel::coding::runtime
