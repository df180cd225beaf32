// The agent handle's front end.
#include "harness/handle/handle_ui.hpp"

#include <utility>

namespace quorvel::harness::handle {

HandleUi::HandleUi(MessageSender commands, DoneReceiver done) {
    *commands_.lock() = std::move(commands);
    *done_.lock() = std::move(done);
}

std::string HandleUi::describe() const { return "a driver on the other end of an AgentHandle"; }

async::Task<Result<void>> HandleUi::run(plexus::Context, std::optional<std::string> prompt) {
    {
        // Dropped here, so that the driver's end is the queue's last outside sender.
        std::optional<MessageSender> commands = std::exchange(*commands_.lock(), std::nullopt);
        if (commands && prompt) (void)commands->try_send(frontend::Prompt{std::move(*prompt), {}});
    }
    std::optional<DoneReceiver> done = std::exchange(*done_.lock(), std::nullopt);
    if (!done) co_return Error("this front end can only be run once");
    auto waited = co_await done->recv();
    // The driver letting go (done sent or its end dropped) is the normal end.
    if (!waited && waited.error().kind() == ErrorKind::cancelled) co_return waited.error();
    co_return ok();
}

}  // namespace quorvel::harness::handle
