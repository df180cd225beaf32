// Test helper: a row that hands out a driver handle, as the coding tree's `ui-handle` row does.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "harness/handle/agent_handle.hpp"
#include "plexus/plugin.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::start_testing {

// The agent behind the handle: it takes messages until it is told to close, then its events end.
inline async::Task<void> start_fake_agent(async::Receiver<harness::frontend::FrontEndMessage> inbox,
                                          async::Sender<harness::frontend::FrontEndEvent> events) {
    for (;;) {
        auto message = co_await inbox.recv();
        if (!message || std::holds_alternative<harness::frontend::Close>(*message)) break;
    }
    events.close();
}

class StartUiHandleRow final : public plexus::Plugin {
public:
    std::string_view id() const override { return "fake-ui-handle"; }
    std::string_view description() const override { return "hands out a driver handle"; }
    plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig&) override {
        auto [messages, inbox] = async::make_unbounded_channel<harness::frontend::FrontEndMessage>();
        auto [events_out, events] = async::make_unbounded_channel<harness::frontend::FrontEndEvent>();
        auto [done, finished] = async::make_oneshot<std::monostate>();
        auto slot = std::make_shared<harness::handle::HandleSlot>(
            harness::handle::AgentHandle{std::move(messages), std::move(events), std::move(done)});
        auto filled = plexus::service::fill<harness::handle::seams::AgentHandleSeam>(ctx, std::move(slot));
        if (!filled) co_return std::move(filled).error();
        async::spawn(start_fake_agent(std::move(inbox), std::move(events_out)), "fake-agent");
        co_return ok();
    }
};

}  // namespace quorvel::coding::start_testing
