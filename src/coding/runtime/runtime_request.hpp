// How a front end asks its runtime one thing: a fresh one-shot reply inside the command, sent on
// the command channel, then awaited; a closed channel or a reply dropped unanswered is
// `Unavailable`, an error answer comes back unchanged.
#pragma once

#include <utility>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "coding/runtime/runtime_command.hpp"

namespace quorvel::coding::runtime {

template <typename T, typename Make>
async::Task<RuntimeAnswer<T>> ask_runtime(async::Sender<RuntimeCommand> commands, Make make) {
    auto [reply, answer] = async::make_oneshot<RuntimeAnswer<T>>();
    RuntimeCommand command{make(std::move(reply))};
    if (commands.try_send(std::move(command)) != async::TrySend::sent) co_return RuntimeError::unavailable();
    auto got = co_await answer.recv();
    if (!got) co_return RuntimeError::unavailable();
    co_return std::move(*got);
}

}  // namespace quorvel::coding::runtime
