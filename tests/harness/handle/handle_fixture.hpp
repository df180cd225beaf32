// Shared fixture of the agent handle's tests: a runtime, the agent loop over a scripted model, a
// driver's end, and the runner's answers as short texts.
#pragma once

#include <chrono>
#include <atomic>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../fixture.hpp"
#include "../scripted.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/compaction.hpp"
#include "harness/handle/agent_handle.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/toolbox.hpp"

namespace quorvel::harness::testing {

namespace fe = frontend;
using Shown = std::vector<std::string>;

// Only a guard against hangs: nothing here measures time.
inline constexpr std::chrono::seconds kHangGuard{30};

// The runner's, the feed's and the command tasks' events as short texts; "" for what the
// projector makes of the agent's turns, which these tests leave aside.
inline std::string show(const fe::FrontEndEvent& event) {
    auto text = [](const std::optional<std::string>& t) { return t ? *t : std::string("-"); };
    auto origin = [&](const fe::CompactionOrigin& o) {
        return std::holds_alternative<float>(o) ? std::string("ratio") : text(std::get<0>(o));
    };
    if (const auto* e = std::get_if<fe::CommandDone>(&event))
        return "done:" + e->run_id + (e->turn ? ":turn " + std::to_string(*e->turn) : "");
    if (const auto* e = std::get_if<fe::CommandFailed>(&event)) return "failed:" + e->run_id + ":" + fe::describe_error(e->error);
    if (const auto* e = std::get_if<fe::FeedEvent>(&event)) return "event:" + e->name + ":" + std::to_string(e->record.seq);
    if (const auto* e = std::get_if<fe::FeedAttached>(&event)) return "attached:" + e->description.session_id;
    if (const auto* e = std::get_if<fe::FeedChildAdded>(&event)) return "child:" + e->description.session_id;
    if (const auto* e = std::get_if<fe::RunFinished>(&event))
        return "run:" + text(e->run_id) + ":" + text(e->output) + (e->failed ? ":failed" : "") +
               (e->inbox_pending ? ":pending" : "");
    if (const auto* e = std::get_if<fe::FeedChildLeft>(&event)) return "left:" + e->name;
    if (const auto* e = std::get_if<fe::FeedStatus>(&event))
        return "status:" + e->name + ":" + std::string(agent_status_name(e->status));
    if (std::holds_alternative<fe::TranscriptSnapshot>(event)) return "snapshot";
    if (const auto* e = std::get_if<fe::ToolOutput>(&event)) return "output:" + e->label + ":" + e->chunk;
    if (const auto* e = std::get_if<fe::Error>(&event)) return "error:" + e->message;
    if (const auto* e = std::get_if<fe::Request>(&event)) return "request:" + e->kind + ":" + std::to_string(e->question_id);
    if (const auto* e = std::get_if<fe::CompactionStarted>(&event)) return "started:" + origin(e->origin);
    if (const auto* e = std::get_if<fe::CompactionFinished>(&event))
        return "finished:" + origin(e->origin) + (e->ok ? ":ok" : ":nothing") + (e->transcript ? ":snapshot" : "");
    if (const auto* e = std::get_if<fe::CompactionStopped>(&event)) return "stopped:" + text(e->text) + ":" + e->message;
    return "";
}

// A tool that holds its turn until released; its wait runs on a blocking thread, so not even a
// cancelled turn gets past it early.
class GateTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "gate"; }
    std::string description() const override { return "waits for the test"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    std::string permission_key(std::string_view) const override { return "gate"; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        entered_.set_value();
        auto wait = [gate = gate_]() { (void)gate.wait_for(kHangGuard); };
        co_await async::spawn_blocking(std::move(wait));
        co_return kernel::ToolResult{"", "opened", {}, false};
    }
    void await_entered() { ASSERT_EQ(entered_future_.wait_for(kHangGuard), std::future_status::ready); }
    void open() {
        if (!opened_.exchange(true)) opener_.set_value();
    }

private:
    std::promise<void> entered_;
    std::future<void> entered_future_ = entered_.get_future();
    std::promise<void> opener_;
    std::shared_future<void> gate_ = opener_.get_future().share();
    std::atomic<bool> opened_{false};
};

// How a FakeCompactor's compaction ends.
enum class CompactorEnds { WithASummary, Hanging, Cancelled };

// A compaction service that records what it was asked and then summarises, waits until
// cancelled, or ends as a cancelled inner operation does (throwing `async::Cancelled`).
class FakeCompactor final : public plexus::Compactor {
public:
    explicit FakeCompactor(CompactorEnds ends = CompactorEnds::WithASummary) : ends_(ends) {}
    std::string describe() const override { return "fake"; }
    async::Task<std::optional<CompactionFacts>> compact(AgentRef agent, CompactionRequest request) override {
        {
            std::lock_guard lock(mutex);
            const auto* asked = std::get_if<RequestedCompaction>(&request.kind);
            texts.push_back(asked && asked->text ? *asked->text : "-");
        }
        if (ends_ == CompactorEnds::Hanging) co_await async::sleep_for(std::chrono::hours(1));
        if (ends_ == CompactorEnds::Cancelled) throw async::Cancelled();
        CompactionFacts facts;
        facts.summary = "summary";
        facts.through = session::last_seq(*agent->session());
        co_return facts;
    }
    bool will_summarize(const Agent&, const CompactionRequest&) const override { return false; }

    std::mutex mutex;
    std::vector<std::string> texts;

private:
    CompactorEnds ends_;
};

class HandleFixture : public HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{3}};
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<ScriptedProvider> provider;
    std::optional<handle::AgentHandle> driver;
    std::optional<handle::DoneReceiver> runner_finished;
    plexus::LedgerTickets tickets;

    std::shared_ptr<GateTool> gate = std::make_shared<GateTool>();

    ~HandleFixture() override {
        gate->open();  // a blocking wait would hold up the runtime's shutdown
        driver.reset();
        rt.shutdown();
    }

    // The model, the tools and the agent loop in the root realm.
    void mount_loop(std::vector<Script> scripts) {
        provider = std::make_shared<ScriptedProvider>(std::move(scripts));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(provider)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        LoopRow row;
        row.working_dir = "/work";
        auto loop = agent_loop::build_driver(root, row);
        ASSERT_TRUE(plexus::service::fill<seams::AgentLoop>(root, std::static_pointer_cast<TurnDriver>(loop)));
    }
    void add_tool(std::shared_ptr<kernel::AgentTool> tool) {
        ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", std::move(tool)));
    }

    static async::Task<handle::DriverHandle> attach_on_runtime(plexus::Context ctx, AgentRef agent) {
        co_return agent::attach_driver(ctx, std::move(agent));
    }
    void attach(const AgentRef& agent) {
        handle::DriverHandle attached = rt.block_on(attach_on_runtime(root, agent));
        driver.emplace(std::move(attached.handle));
        runner_finished.emplace(std::move(attached.finished));
    }
    // Whether the runner of the last `attach` has ended, waiting for it up to the hang guard.
    bool runner_ended() {
        auto waited = rt.block_on(async::with_timeout(kHangGuard, runner_finished->recv()));
        return bool(waited);
    }

    void send(fe::FrontEndMessage message) { ASSERT_TRUE(driver->send(std::move(message))); }

    // The next event, or none once the queue has ended.
    std::optional<fe::FrontEndEvent> next_raw() {
        auto got = rt.block_on(async::with_timeout(kHangGuard, driver->events.recv()));
        EXPECT_TRUE(got) << "no event before the hang guard";
        return got ? std::move(*got) : std::nullopt;
    }
    // The next `n` events that `show` names.
    Shown take(std::size_t n) {
        Shown out;
        while (out.size() < n) {
            auto event = next_raw();
            if (!event) break;
            if (std::string text = show(*event); !text.empty()) out.push_back(std::move(text));
        }
        return out;
    }
    // Every event up to and including the first that `last` accepts.
    template <typename F>
    std::vector<fe::FrontEndEvent> read_until(F last) {
        std::vector<fe::FrontEndEvent> out;
        while (auto event = next_raw()) {
            out.push_back(std::move(*event));
            if (last(out.back())) break;
        }
        return out;
    }
    static bool turn_finished(const fe::FrontEndEvent& e) { return std::holds_alternative<fe::TurnFinished>(e); }
    // Everything the runner answered before a barrier message that is always answered at once.
    Shown until_sync() {
        send(fe::with_run_id("sync", fe::Detach{"nobody"}));
        Shown out;
        for (;;) {
            auto event = next_raw();
            if (!event) break;
            std::string text = show(*event);
            if (text == "done:sync") break;
            if (!text.empty()) out.push_back(std::move(text));
        }
        return out;
    }
    // Waits, yielding, until `done` holds.
    template <typename F>
    static bool eventually(F done) {
        auto until = std::chrono::steady_clock::now() + kHangGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static bool has_turn_end(const AgentRef& agent) {
        for (const LogRecord& r : session::log_events(*agent->session()))
            if (std::holds_alternative<kernel::session::ev::TurnEnd>(r.event)) return true;
        return false;
    }
};

}  // namespace quorvel::harness::testing
