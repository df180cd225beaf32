// A coding runtime task over a scripted engine and a manual clock, with helpers to ask it things
// and read what it publishes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/clock.hpp"
#include "coding/runtime/runtime_channels.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "support/scripted_engine.hpp"

namespace quorvel::testing {

namespace rt = coding::runtime;

struct ScriptedRuntimeOptions {
    rt::RuntimePhase start_phase = rt::RuntimePhase::Idle;
    std::optional<rt::ProviderUnavailableReason> reason;
    bool with_engine = true;
    // The engine refuses every command from the start.
    bool engine_refuses = false;
    // Fills the state before the task starts (parts, flags, a sink).
    std::function<void(rt::RuntimeState&)> prepare;
    // The task starts only at `start()`, so that commands can be queued for its first wait.
    bool deferred_start = false;
};

// Waits that guard against a hung runtime; never a measure of speed.
inline constexpr std::chrono::seconds kRuntimeTestPatience{30};

class ScriptedRuntime {
public:
    explicit ScriptedRuntime(ScriptedRuntimeOptions options = {}) {
        auto channels = rt::new_runtime_channels();
        handle.emplace(channels.handle);
        front_end.emplace(std::move(channels.front_end));
        channels.runtime.status_word->publish(0, options.start_phase);
        channels.runtime.provider_byte->store(rt::provider_state_of(options.reason));
        auto [wakeup_sender, wakeup_receiver] = async::make_unbounded_channel<rt::WakeupRequest>();
        wakeups.emplace(std::move(wakeup_sender));
        rt::RuntimeState state(std::move(channels.runtime), std::move(wakeup_receiver));
        if (options.with_engine) state.engine = std::make_unique<ScriptedEngine>(script);
        if (options.engine_refuses) script->refuse_commands();
        state.parts.emplace();
        state.clock = &clock;
        if (options.prepare) options.prepare(state);
        state_.emplace(std::move(state));
        if (!options.deferred_start) start();
    }

    void start() {
        runtime.spawn(rt::run_coding_runtime(std::move(*state_)), "scripted-runtime");
        state_.reset();
    }

    ~ScriptedRuntime() { runtime.shutdown(); }

    std::uint64_t generation() const { return handle->status().generation; }
    rt::RuntimePhase phase() const { return handle->status().phase; }

    // Sends the command `make(reply)` builds around a fresh reply and waits for the answer; an
    // error when none came.
    template <typename T>
    Result<rt::RuntimeAnswer<T>> ask(auto make) {
        auto answer = send<T>(std::move(make));
        return wait(answer);
    }

    // Sends a command whose answer is awaited later.
    template <typename T>
    async::OneshotReceiver<rt::RuntimeAnswer<T>> send(auto make) {
        auto [reply, answer] = async::make_oneshot<rt::RuntimeAnswer<T>>();
        (void)handle->commands.try_send(rt::RuntimeCommand{make(std::move(reply))});
        return std::move(answer);
    }
    void send_unanswered(rt::RuntimeCommandVariant request) {
        (void)handle->commands.try_send(rt::RuntimeCommand{std::move(request)});
    }
    template <typename T>
    Result<rt::RuntimeAnswer<T>> wait(async::OneshotReceiver<rt::RuntimeAnswer<T>>& answer) {
        return runtime.block_on(answer.recv_for(kRuntimeTestPatience));
    }

    // The next live event; none when nothing arrives within the patience.
    std::optional<rt::LiveEvent> next_event() {
        auto got = runtime.block_on(front_end->live_events.recv_for(kRuntimeTestPatience));
        if (!got || !*got) return std::nullopt;
        return std::move(**got);
    }
    // Live events up to and including the first of `tag`.
    std::vector<rt::LiveEvent> events_through(std::uint8_t tag) {
        std::vector<rt::LiveEvent> seen;
        while (auto event = next_event()) {
            const bool last = rt::live_event_tag(*event) == tag;
            seen.push_back(std::move(*event));
            if (last) break;
        }
        return seen;
    }
    std::vector<rt::LiveEvent> queued_events() {
        std::vector<rt::LiveEvent> seen;
        while (auto event = front_end->live_events.try_recv()) seen.push_back(std::move(*event));
        return seen;
    }

    // Waits until the engine has received `count` commands; false when it never did.
    bool wait_for_engine_commands(std::size_t count) {
        const auto give_up = std::chrono::steady_clock::now() + kRuntimeTestPatience;
        while (script->commands().size() < count) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            runtime.block_on(async::sleep_for(std::chrono::milliseconds(2)));
        }
        return true;
    }

    // Waits for the task's exit record (running still, when it never came).
    rt::LifecycleRecord wait_ended() {
        const auto give_up = std::chrono::steady_clock::now() + kRuntimeTestPatience;
        for (;;) {
            auto record = handle->lifecycle.get();
            if (record.state != rt::kLifecycleRunning || std::chrono::steady_clock::now() > give_up) return record;
            runtime.block_on(async::sleep_for(std::chrono::milliseconds(2)));
        }
    }

    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    ManualClock clock;
    async::Runtime runtime;
    std::optional<rt::RuntimeHandle> handle;
    std::optional<rt::RuntimeFrontEnds> front_end;
    std::optional<async::Sender<rt::WakeupRequest>> wakeups;

private:
    std::optional<rt::RuntimeState> state_;
};

}  // namespace quorvel::testing
