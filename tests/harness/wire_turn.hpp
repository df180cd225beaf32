// A harness with one agent whose model is a real back end talking to the scripted model server
// over loopback, and the tools a test gives it: whole turns through the agent loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "capabilities/provider/http_client_holder.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "fixture.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/toolbox.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::testing {

// A provider client that reads nothing of the process environment (no proxies).
inline std::shared_ptr<capabilities::provider::HttpClientHolder> loopback_client(const EnvSnapshot& env) {
    capabilities::provider::HttpClientHolder::Options opts;
    opts.env = &env;
    return std::get<std::shared_ptr<capabilities::provider::HttpClientHolder>>(
        capabilities::provider::HttpClientHolder::create(opts));
}

class WireTurn {
public:
    WireTurn(capabilities::provider::ProviderPtr provider, const std::vector<std::shared_ptr<kernel::AgentTool>>& tools,
             LoopRow row, std::string session_id = "wire",
             std::optional<std::string> parent_session_id = std::nullopt)  // set: a delegated agent
        : WireTurn(std::move(provider), tools, std::move(row),
                   named_spec(std::move(session_id), std::move(parent_session_id))) {}

    // An agent made from `spec`: a fork with a parent's records, for instance.
    WireTurn(capabilities::provider::ProviderPtr provider, const std::vector<std::shared_ptr<kernel::AgentTool>>& tools,
             LoopRow row, AgentSpec spec) {
        registry_ = std::make_shared<AgentRegistry>();
        EXPECT_TRUE(plexus::service::fill<seams::Agents>(root_, registry_));
        auto toolbox = std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
        for (const auto& tool : tools) EXPECT_TRUE(seams::toolbox_insert(*toolbox, "test", tool));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Llm>(root_, std::make_shared<plexus::Provider>(std::move(provider))));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Tools>(root_, toolbox));
        driver_ = agent_loop::build_driver(root_, row);
        auto created = run_async(agent::create(std::move(spec), registry_, root_));
        EXPECT_TRUE(created);
        if (created) agent_ = *created;
    }

    // Sends the prompt and runs the turn to its end.
    TurnOutcome send(const std::string& prompt) {
        agent::send(*agent_, prompt);
        return runtime_.block_on(driver_->run_turn(agent_));
    }
    // Sends a message with its images and runs the turn to its end.
    TurnOutcome send(InboxMessage message) {
        agent::queue_message(*agent_, std::move(message));
        return runtime_.block_on(driver_->run_turn(agent_));
    }

    // Runs a turn on what is already in the agent's inbox.
    TurnOutcome run_queued() { return runtime_.block_on(driver_->run_turn(agent_)); }

    // Runs one task on the harness's runtime to its end.
    template <typename T>
    T block_on(async::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    const AgentRef& agent() const { return agent_; }
    // The harness's root context, where a test fills the seams its rows need.
    const plexus::Context& root() const { return root_; }

    // Mounts a row in the harness's root realm, as a product's row list would.
    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, const plexus::RowConfig& config = {}) {
        return runtime_.block_on(row->mount(root_, config));
    }

    // The kinds of the session's log events, in order.
    std::vector<std::string> event_kinds() const {
        std::vector<std::string> kinds;
        for (const LogRecord& r : session::log_events(*agent_->session()))
            kinds.emplace_back(kernel::session::event_kind_tag(r.event));
        return kinds;
    }

    // Every logged event of one type.
    template <typename Event>
    std::vector<Event> logged() const {
        std::vector<Event> out;
        for (const LogRecord& r : session::log_events(*agent_->session()))
            if (auto* e = std::get_if<Event>(&r.event)) out.push_back(*e);
        return out;
    }

private:
    static AgentSpec named_spec(std::string session_id, std::optional<std::string> parent_session_id = std::nullopt) {
        AgentSpec spec;
        spec.session_id = std::move(session_id);
        spec.parent_session_id = std::move(parent_session_id);
        return spec;
    }

    async::Runtime runtime_{async::RuntimeOptions{2}};
    plexus::App app_ = plexus::context::new_root_context({}, {});
    plexus::Context root_ = app_.root_context();
    std::shared_ptr<AgentRegistry> registry_;
    std::shared_ptr<AgentLoopDriver> driver_;
    AgentRef agent_;
};

}  // namespace quorvel::harness::testing
