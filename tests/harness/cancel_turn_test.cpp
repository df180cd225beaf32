// Cancelling a turn at every phase of a real model request over loopback: the turn ends at once and
// no request leaves after the cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/async/runtime.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "fixture.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/toolbox.hpp"
#include "peers/chat_sse.hpp"
#include "peers/scripted_model_server.hpp"
#include "scripted.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace sse = test_peers::chat_sse;
namespace chat = capabilities::provider::openai_compat;
using test_peers::ScriptedReply;

// Every case would run for half a minute or more on its own; a turn that ends well inside this
// bound ended because of the cancel.
constexpr auto kCancelBound = 5s;
// Longer than any retry delay of the cases, so a retry the cancel missed shows in the log.
constexpr auto kQuietAfter = 600ms;

// Starts a real turn against a scripted loopback server, cancels it in the middle of a chosen
// phase, and checks that it ends within the bound and that the server logs no further request.
// Each case pairs the server's replies with the retry policy that holds the turn in that phase.
// The turn runs on a second thread, while the test thread waits for the first request, lets the
// phase settle, cancels and then watches a quiet period. The request count must be read before the
// cancel, since it is the baseline for the last check.
struct CancelCase {
    const char* name;
    std::vector<ScriptedReply> replies;
    capabilities::provider::RetryPolicy policy;
};

std::vector<CancelCase> cases() {
    ScriptedReply stalled_headers;
    stalled_headers.stall_before_headers = true;

    // Sends headers and one event-stream comment line, which carries no content, and then stalls.
    // The turn is thus waiting for a body that has already begun.
    ScriptedReply stalled_body = sse::reply({": keep-alive\n\n"});
    stalled_body.stall_after_chunks = true;

    // One hundred refusals at 300ms apart keep the turn retrying for about 30 seconds, far beyond
    // the five-second bound.
    std::vector<ScriptedReply> unavailable(100, ScriptedReply::json(503, R"({"error":{"message":"busy"}})"));

    ScriptedReply limited = ScriptedReply::json(429, R"({"error":{"message":"slow down"}})");
    // The server asks for a 30-second wait. The case queues this reply twice, so a retry that came
    // early would find an answer and be logged.
    limited.headers.emplace_back("Retry-After", "30");

    std::vector<std::string> pieces;
    for (int i = 0; i < 200; ++i) pieces.push_back(sse::content("word "));
    ScriptedReply slow = sse::reply(pieces);
    // 200 pieces at 200ms each make a stream of about 40 seconds, so the cancel lands while
    // content is still arriving.
    slow.chunk_delay = 200ms;

    return {
        {"stalled headers", {stalled_headers}, {1ms, 2ms, 1}},
        {"stalled body", {stalled_body}, {1ms, 2ms, 1}},
        {"repeated 503", unavailable, {300ms, 300ms, 100}},
        {"long Retry-After", {limited, limited}, {1ms, 2ms, 3}},
        {"slow stream", {slow}, {1ms, 2ms, 1}},
    };
}

TEST(CancelTurn, EndsEveryPhaseAtOnceAndSendsNothingMore) {
    // The temporary vector lives as long as the loop, so binding its elements by reference is
    // valid.
    for (CancelCase& c : cases()) {
        SCOPED_TRACE(c.name);
        test_peers::ScriptedModelServer server;
        for (auto& r : c.replies) server.push(r);

        // Declared ahead of the holder and the provider, which are given its address, so it is
        // destroyed after both locals.
        EnvSnapshot env = EnvSnapshot::from_map({});
        capabilities::provider::HttpClientHolder::Options opts;
        opts.env = &env;
        // `std::get` throws if creation yielded the other alternative, so a failed setup ends the
        // test here.
        auto holder = std::get<std::shared_ptr<capabilities::provider::HttpClientHolder>>(
            capabilities::provider::HttpClientHolder::create(opts));
        chat::Settings settings = chat::new_settings("sk-test", server.url("/v1/"), "m1");
        settings.retry_policy = c.policy;
        // This limit and the two below, like the matching ones in the loop row, are far above the
        // cancel bound. With shorter limits a stalled turn could end by timeout and pass for a
        // cancelled one.
        settings.header_timeout = 60s;
        settings.first_content_limit = 60s;
        settings.stream_idle_limit = 60s;
        auto provider = std::make_shared<chat::OpenAiCompatProvider>(
            std::move(settings), holder, capabilities::provider::reasoning::ReasoningHistory::Include);
        provider->set_env(&env);

        async::Runtime rt{async::RuntimeOptions{2}};
        plexus::App app = plexus::context::new_root_context({}, {});
        plexus::Context root = app.root_context();
        auto registry = std::make_shared<AgentRegistry>();
        ASSERT_TRUE(plexus::service::fill<seams::Agents>(root, registry));
        auto toolbox = std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(provider)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        LoopRow row;
        row.working_dir = "/tmp";
        row.stream_idle_ms = 60000;
        row.stream_first_content_ms = 60000;
        auto driver = agent_loop::build_driver(root, row);
        AgentSpec spec;
        spec.session_id = "cancel";
        auto created = run_async(agent::create(std::move(spec), registry, root));
        ASSERT_TRUE(created);
        AgentRef a = *created;
        agent::send(*a, "hi");

        // `block_on` holds its thread until the turn is over, so it needs a thread of its own for
        // the cancel to come from here.
        auto turn = std::async(std::launch::async, [&] { return rt.block_on(driver->run_turn(a)); });
        while (server.requests().empty()) std::this_thread::sleep_for(5ms);
        // In the 503 case the first retry is due after 300ms, so 150ms falls inside its sleep. In
        // the slow stream it falls within the 200ms gap between pieces.
        std::this_thread::sleep_for(150ms);  // well inside the phase: a retry sleep, a stall, the stream
        const std::size_t sent = server.requests().size();
        const auto cancelled_at = std::chrono::steady_clock::now();
        agent::cancel(*a);
        const bool ended = turn.wait_for(kCancelBound) == std::future_status::ready;
        const auto latency = std::chrono::steady_clock::now() - cancelled_at;
        // On failure the future's destructor still waits for the turn, because it came from
        // `std::async`, so the test returns only once the turn has run out.
        ASSERT_TRUE(ended) << "the turn did not end after the cancel";
        (void)turn.get();
        RecordProperty(std::string("cancel_latency_us ") + c.name,
                       std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(latency).count()));
        // With the 300ms retry delay, a retry timer that survived the cancel would fire inside
        // this 600ms window and raise the count.
        std::this_thread::sleep_for(kQuietAfter);
        EXPECT_EQ(server.requests().size(), sent) << "a request left after the cancel";
        server.stop();
    }
}

}  // namespace
}  // namespace quorvel::harness
