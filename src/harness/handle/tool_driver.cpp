// The agent handle's `tool-driver` service.
#include "harness/handle/tool_driver.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace quorvel::harness::handle {

// Connects one agent's tool calls to its driver through the `HandleShared` that the sinks and
// askers made here all hold. `HandleToolDriver` hands out a sink or an asker on request; a sink
// turns chunks into events, while an asker passes questions on and waits for the reply.
HandleOutputSink::HandleOutputSink(std::shared_ptr<HandleShared> shared, std::string label)
    : shared_(std::move(shared)), label_(std::move(label)) {}

void HandleOutputSink::progress(std::string_view chunk) {
    (void)shared_->send(frontend::ToolOutput{label_, std::string(chunk)});
}

HandleAsker::HandleAsker(std::shared_ptr<HandleShared> shared) : shared_(std::move(shared)) {}

async::Task<nlohmann::json> HandleAsker::ask(std::string kind, nlohmann::ordered_json payload) {
    auto asking = shared_->ask(std::move(kind), std::move(payload));
    std::optional<nlohmann::json> answer = co_await std::move(asking);
    // An answer that is itself JSON null looks the same here as no answer; `put` returns the
    // fuller reply.
    co_return answer ? std::move(*answer) : nlohmann::json(nullptr);
}

async::Task<kernel::FrontEndReply> HandleAsker::put(std::string kind, nlohmann::ordered_json payload,
                                                    async::CancelToken cancel) {
    return shared_->put(std::move(kind), std::move(payload), std::move(cancel));
}

HandleToolDriver::HandleToolDriver(std::string agent, std::shared_ptr<HandleShared> shared)
    : agent_(std::move(agent)), shared_(std::move(shared)) {}

std::shared_ptr<kernel::ToolCallParts> HandleToolDriver::output_sink(std::string_view agent, std::string_view label) {
    // Only the agent this driver was built for gets a sink; for another name the caller must
    // handle null, as with `asker`.
    if (agent != agent_) return nullptr;
    return std::make_shared<HandleOutputSink>(shared_, std::string(label));
}

std::shared_ptr<DriverAsker> HandleToolDriver::asker(std::string_view agent) {
    if (agent != agent_) return nullptr;
    return std::make_shared<HandleAsker>(shared_);
}

}  // namespace quorvel::harness::handle
