// The agent handle's `tool-driver` service: tool output and loop-policy questions of the handle's
// agent go to the driver.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "harness/handle/shared.hpp"
#include "harness/tool_call_chain.hpp"

namespace quorvel::harness::handle {

// Forwards each chunk a tool writes as `ToolOutput`; dropped once the driver is closed.
class HandleOutputSink final : public kernel::ToolCallParts {
public:
    HandleOutputSink(std::shared_ptr<HandleShared> shared, std::string label);
    void progress(std::string_view chunk) override;

private:
    std::shared_ptr<HandleShared> shared_;
    std::string label_;
};

// Puts a loop policy's question to the driver; JSON null when there is no answer.
class HandleAsker final : public DriverAsker {
public:
    explicit HandleAsker(std::shared_ptr<HandleShared> shared);
    async::Task<nlohmann::json> ask(std::string kind, nlohmann::ordered_json payload) override;
    async::Task<kernel::FrontEndReply> put(std::string kind, nlohmann::ordered_json payload,
                                           async::CancelToken cancel) override;

private:
    std::shared_ptr<HandleShared> shared_;
};

class HandleToolDriver final : public ToolDriver {
public:
    HandleToolDriver(std::string agent, std::shared_ptr<HandleShared> shared);

    std::shared_ptr<kernel::ToolCallParts> output_sink(std::string_view agent, std::string_view label) override;
    std::shared_ptr<DriverAsker> asker(std::string_view agent) override;

    const std::string& agent() const { return agent_; }
    const std::shared_ptr<HandleShared>& shared() const { return shared_; }

private:
    std::string agent_;
    std::shared_ptr<HandleShared> shared_;
};

}  // namespace quorvel::harness::handle
