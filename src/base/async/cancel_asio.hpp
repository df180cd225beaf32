// CancelBinding: bridges a CancelToken to an Asio per-operation cancellation slot.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/async/cancel.hpp"

namespace quorvel::async {

// Lives for one asynchronous operation inside a task. The operation bound to `slot()` is
// cancelled when any of these happens: `token` is cancelled, the calling task is cancelled
// through its own slot (e.g. it lost a race in `with_timeout`), or the runtime shuts down.
// Token cancellation is handed to `executor`, so the task must run on a strand: tasks started
// with `Runtime::spawn`, `async::spawn` and `block_on` do. Typical use:
//
//   CancelBinding cancel(co_await this_coro::executor,
//                        (co_await this_coro::cancellation_state).slot(), &token);
//   auto [ec, n] = co_await socket.async_read_some(
//       buf, bind_cancellation_slot(cancel.slot(), as_tuple(use_awaitable)));
//   // ec == operation_aborted: return cancelled_error()
class CancelBinding {
public:
    CancelBinding(boost::asio::any_io_executor executor, boost::asio::cancellation_slot parent,
                  const CancelToken* token);
    CancelBinding(const CancelBinding&) = delete;
    CancelBinding& operator=(const CancelBinding&) = delete;
    ~CancelBinding();

    boost::asio::cancellation_slot slot();
    // True when `token` or the runtime's shutdown caused a cancellation so far.
    bool token_cancelled() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    boost::asio::cancellation_slot parent_;
    CancelToken::Registration token_registration_;
    CancelToken::Registration shutdown_registration_;
    const CancelToken* token_;
};

}  // namespace quorvel::async
