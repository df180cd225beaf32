// Test helper: a row that hands out a driver handle, as the coding tree's `ui-handle` row does.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "harness/handle/agent_handle.hpp"
#include "plexus/plugin.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::testing {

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
        co_return ok();
    }
};

}  // namespace quorvel::coding::testing
