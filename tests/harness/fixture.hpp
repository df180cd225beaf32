// Shared test fixture: a root context with an agent registry, a fake persistence store and helpers.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/oneshot.hpp"
#include "base/toml/document.hpp"
#include "harness/agent.hpp"
#include "harness/persistence.hpp"
#include "harness/seams.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/row_config.hpp"
#include "plexus/scope.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::testing {

// Drives one coroutine to its end on the calling thread and returns its value, so that a plain
// test body can call asynchronous code. The operation has to finish through work on this private
// context: run() returns when nothing is left to do, and the value is read right after it.
template <typename T>
T run_async(boost::asio::awaitable<T> operation) {
    boost::asio::io_context io;
    std::optional<T> value;
    std::exception_ptr failure;
    // The lambda captures nothing on purpose. A coroutine lambda's captures live in the lambda
    // object, whereas parameters are kept in the coroutine frame, so the operation stays alive
    // across suspensions. `out` refers to a local that outlives io.run().
    auto wrapper = [](boost::asio::awaitable<T> op, std::optional<T>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(op));
    };
    // An exception from the operation arrives here instead of leaving run(), and is kept to be
    // rethrown below, before the still empty value could be read.
    boost::asio::co_spawn(io, wrapper(std::move(operation), value), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

// A row's configuration from TOML text.
inline plexus::RowConfig config_of(std::string_view text) {
    auto parsed = toml::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return plexus::RowConfig(std::make_shared<const toml::Value>(std::move(parsed).value()));
}

// Runs `op` with `ctx` as the task's current context and hands its value to `out`.
template <typename T>
async::Task<void> run_scoped(plexus::Context ctx, async::Task<T> op, async::OneshotSender<T> out) {
    T value = co_await plexus::context::scope(std::move(ctx), std::move(op));
    out.send(std::move(value));
}

namespace ev = kernel::session::ev;

// The sequence number comes first here, while LogRecord takes the event first.
inline LogRecord record(std::uint64_t seq, SessionEvent event, std::uint64_t at = 0) {
    return LogRecord{std::move(event), seq, at};
}

class FakePersistence final : public plexus::SessionPersistence {
public:
    // An id without an entry loads as an empty list, not as an error. A set error field wins over
    // whatever is stored.
    std::map<std::string, std::vector<LogRecord>> stored;
    std::optional<Error> records_error;
    std::optional<Error> meta_error;
    std::vector<std::string> listing;  // what list_sessions answers, in order
    std::optional<Error> list_error;

    // Without an error this succeeds with a null pointer, so callers see a session that has no
    // meta.
    async::Task<Result<std::shared_ptr<const capabilities::session::SessionMeta>>> load_meta(std::string) override {
        if (meta_error) co_return *meta_error;
        co_return std::shared_ptr<const capabilities::session::SessionMeta>();
    }
    async::Task<Result<std::vector<LogRecord>>> load_records(std::string id) override {
        if (records_error) co_return *records_error;
        auto it = stored.find(id);
        co_return it == stored.end() ? std::vector<LogRecord>{} : it->second;
    }
    async::Task<Result<std::vector<std::string>>> list_sessions() override {
        if (list_error) co_return *list_error;
        co_return listing;
    }
};

class HarnessFixture : public ::testing::Test {
protected:
    // Declared first because `core` and `root` are initialised from it, in declaration order.
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::PlexusCore& core = *app.core;
    plexus::Context root = app.root_context();
    std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();

    // Agents are found through this seam, so a derived SetUp has to call this one before it relies
    // on lookups by session.
    void SetUp() override { ASSERT_TRUE(plexus::service::fill<seams::Agents>(root, registry)); }

    Result<AgentRef> create(AgentSpec spec, const plexus::Context* creator = nullptr) {
        return run_async(agent::create(std::move(spec), registry, creator ? *creator : root));
    }
    // A failed creation marks the test as failed but does not stop it; the caller then gets a null
    // reference.
    AgentRef make(std::string name, std::optional<std::string> parent = std::nullopt) {
        AgentSpec spec;
        spec.session_id = std::move(name);
        spec.parent_session_id = std::move(parent);
        auto created = create(std::move(spec));
        EXPECT_TRUE(created) << (created ? "" : created.error().to_string());
        return created ? *created : nullptr;
    }
    // Commits in the agent's own realm, not in the root's, so that listeners see the event as
    // coming from that agent.
    std::uint64_t commit(const AgentRef& a, SessionEvent event) {
        return session::commit(core, a->context().realm(), *a->session(), std::move(event));
    }
};

}  // namespace quorvel::harness::testing
