// Test doubles for turns: a provider that replays scripted replies and tools that run a function.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/timer.hpp"
#include "capabilities/provider/provider.hpp"
#include "kernel/tool.hpp"

namespace quorvel::harness::testing {

namespace pev = kernel::provider::event;
using capabilities::provider::StreamEvent;

// One model round: its events, then the end of the stream, or a hang until the request is dropped.
struct Script {
    std::vector<StreamEvent> events;
    // Looked at only once the events are used up and throw_after_events is empty, so a script that
    // sets both throws and does not hang.
    bool hang = false;
    std::function<void()> on_hang;  // runs once the events are out, before hanging
    std::chrono::milliseconds gap{0};  // pause before each event
    std::string throw_at_open{};      // not empty: opening the request throws this text
    std::string throw_after_events{};  // not empty: the stream throws this text once its events are out
};

// The whole text arrives in a single event, followed by Done. The trailing false and {} are hang
// and on_hang; gap and both throw texts keep their defaults.
inline Script text_reply(std::string text) { return Script{{pev::Text{std::move(text)}, pev::Done{false}}, false, {}}; }
inline Script tool_reply(std::string id, std::string name, std::string arguments) {
    return Script{{pev::ToolCall{std::move(id), std::move(name), std::move(arguments)}, pev::Done{false}}, false, {}};
}

class ScriptedStream final : public capabilities::provider::EventStream {
public:
    explicit ScriptedStream(Script script) : script_(std::move(script)) {}
    // Each call hands out one event. Past the last one the order of checks decides the ending: a
    // throw text wins over a hang, and a script with neither ends the stream with nullopt.
    async::Task<std::optional<StreamEvent>> next() override {
        if (index_ < script_.events.size()) {
            if (script_.gap.count() > 0) co_await async::sleep_for(script_.gap);
            // The event is copied out and the index advanced, so script_ stays whole for the
            // checks that follow the last event.
            co_return script_.events[index_++];
        }
        if (!script_.throw_after_events.empty()) throw std::runtime_error(script_.throw_after_events);
        if (script_.hang) {
            // The exchange empties the hook before running it, so a second call to next() on a
            // hanging script does not run it again.
            if (script_.on_hang) std::exchange(script_.on_hang, nullptr)();
            // The hang is a long sleep: the consumer is meant to drop the request meanwhile. If
            // nobody does, the stream ends normally after the hour.
            co_await async::sleep_for(std::chrono::hours(1));
        }
        co_return std::nullopt;
    }

private:
    Script script_;
    std::size_t index_ = 0;
};

class ScriptedProvider final : public capabilities::provider::Provider {
public:
    struct Seen {
        std::vector<kernel::Message> messages;
        std::vector<kernel::ToolDef> tools;
        capabilities::provider::RequestOptions options;
    };

    // Copied into a deque because request() takes scripts off the front, one for each round.
    explicit ScriptedProvider(std::vector<Script> scripts) : scripts_(scripts.begin(), scripts.end()) {}

    // A whole coding tree's requests (its system prompt alone) outgrow the default: such a test sets more.
    std::uint32_t window = 1000;

    std::string_view model() const override { return "scripted-model"; }
    std::uint32_t context_window() const override { return window; }
    bool supports_vision() const override { return true; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    void set_session_id(std::string_view) override {}

    async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> request(
        const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
        const capabilities::provider::RequestOptions& options) override {
        // Filled under the lock and used after it, so the mutex is not held while the reply is
        // built or an exception leaves.
        std::optional<Script> script;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the script is looked up, so seen() also holds requests that found no
            // script or that throw on opening.
            seen_.push_back(Seen{messages, tools, options});
            if (!scripts_.empty()) {
                // Move and pop share one lock, so two requests at once get two different scripts.
                script = std::move(scripts_.front());
                scripts_.pop_front();
            }
        }
        // Running out of scripts comes back as an error value, while throw_at_open below raises an
        // exception; callers can be tested against both ways of failing.
        if (!script) co_return capabilities::provider::ProviderError{std::nullopt, "script exhausted", "", 500, false};
        if (!script->throw_at_open.empty()) throw std::runtime_error(script->throw_at_open);
        co_return std::make_unique<ScriptedStream>(std::move(*script));
    }

    // Returns a copy made under the lock, so a test can inspect it while further requests are
    // being recorded.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Script> scripts_;
    std::vector<Seen> seen_;
};

class ScriptedTool final : public kernel::AgentTool {
public:
    using Fn = std::function<kernel::ToolResult(const std::string&)>;
    ScriptedTool(std::string name, Fn fn, bool parallel_safe = false)
        : name_(std::move(name)), fn_(std::move(fn)), parallel_safe_(parallel_safe) {}

    std::string name() const override { return name_; }
    std::string description() const override { return "scripted " + name_; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_parallel_safe(std::string_view) const override { return parallel_safe_; }
    std::string permission_key(std::string_view) const override { return name_; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext&) override {
        // Counted before the function runs, so a call that throws is counted too.
        ++runs;
        co_return fn_(arguments);
    }

    int runs = 0;

private:
    std::string name_;
    Fn fn_;
    bool parallel_safe_;
};

inline std::shared_ptr<ScriptedTool> echo_tool(std::string name, bool parallel_safe = false) {
    // The name is copied into both the tool and the lambda; moving it into one could leave the
    // other empty, as argument order is unspecified. A tool named "a" called with "{}" answers "a
    // got {}".
    return std::make_shared<ScriptedTool>(
        name, [name](const std::string& args) { return kernel::ToolResult{"", name + " got " + args, {}, false}; },
        parallel_safe);
}

}  // namespace quorvel::harness::testing
