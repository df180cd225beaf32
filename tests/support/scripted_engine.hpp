// A scripted engine for runtime tests: records every engine command, lets the test (or a reaction
// to a command) push kernel events, and ends its event stream when told to stop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/channel.hpp"
#include "coding/runtime/engine.hpp"

namespace quorvel::testing {

using coding::runtime::EngineCommand;
using coding::runtime::KernelEvent;

// The test's side of a scripted engine; it stays with the test when the engine goes to the runtime.
class EngineScript {
public:
    EngineScript() {
        auto [sender, receiver] = async::make_unbounded_channel<KernelEvent>();
        events_.emplace(std::move(sender));
        receiver_.emplace(std::move(receiver));
    }

    // Called on every command the runtime sends, after it is recorded; may push events.
    std::function<void(const EngineCommand&, EngineScript&)> react;
    // When false, the stop command (8) is recorded but the engine keeps running.
    bool ends_on_close = true;

    bool push(KernelEvent event) {
        std::lock_guard lock(mutex_);
        return events_ && events_->try_send(std::move(event)) == async::TrySend::sent;
    }
    // Ends the event stream, as an engine that has gone does; later commands are refused.
    void end() {
        std::lock_guard lock(mutex_);
        events_.reset();
        gone_ = true;
    }
    // Refuse commands from now on, keeping the event stream open.
    void refuse_commands() {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }

    std::vector<EngineCommand> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::vector<std::size_t> command_numbers() const {
        std::vector<std::size_t> numbers;
        for (const auto& command : commands()) numbers.push_back(command.index());
        return numbers;
    }

    bool take(EngineCommand command) {
        {
            std::lock_guard lock(mutex_);
            if (gone_) return false;
            commands_.push_back(command);
        }
        if (react) react(command, *this);
        if (ends_on_close && std::holds_alternative<harness::frontend::Close>(command)) end();
        return true;
    }

    async::Receiver<KernelEvent> take_receiver() { return std::move(*receiver_); }

private:
    mutable std::mutex mutex_;
    std::optional<async::Sender<KernelEvent>> events_;
    std::optional<async::Receiver<KernelEvent>> receiver_;
    std::vector<EngineCommand> commands_;
    bool gone_ = false;
};

class ScriptedEngine final : public coding::runtime::Engine {
public:
    explicit ScriptedEngine(std::shared_ptr<EngineScript> script)
        : script_(std::move(script)), events_(script_->take_receiver()) {}

    bool send_command(EngineCommand command) override { return script_->take(std::move(command)); }
    async::Receiver<KernelEvent>& events() override { return events_; }

private:
    std::shared_ptr<EngineScript> script_;
    async::Receiver<KernelEvent> events_;
};

}  // namespace quorvel::testing
