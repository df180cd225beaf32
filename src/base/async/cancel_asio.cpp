// CancelBinding: token and shutdown callbacks are posted to the task's strand before they emit.
#include "base/async/cancel_asio.hpp"

#include <atomic>

#include <boost/asio/post.hpp>

#include "base/async/detail/current.hpp"

namespace quorvel::async {

namespace asio = boost::asio;

// Shared ownership lets a posted emit run after the CancelBinding is gone: the handler's own
// reference keeps the signal alive.
struct CancelBinding::Shared {
    asio::cancellation_signal signal;
    // Cleared when the operation is over, so late posts do not emit into a reused slot.
    std::atomic<bool> active = true;
    // Set by the shutdown callback alone, so token_cancelled() stays false when only the parent
    // slot cancelled.
    std::atomic<bool> shutdown = false;

    void emit(asio::cancellation_type type) {
        if (active.load()) signal.emit(type);
    }
};

namespace {

CancelToken::Registration post_on_cancel(const CancelToken& token, asio::any_io_executor executor,
                                         std::shared_ptr<CancelBinding::Shared> shared,
                                         bool is_shutdown) {
    return token.on_cancel([executor, shared = std::move(shared), is_shutdown] {
        // Stored before the post, so token_cancelled() is already true when the aborted operation
        // resumes the task.
        if (is_shutdown) shared->shutdown = true;
        asio::post(executor, [shared] { shared->emit(asio::cancellation_type::all); });
    });
}

}  // namespace

CancelBinding::CancelBinding(asio::any_io_executor executor, asio::cancellation_slot parent,
                             const CancelToken* token)
    : shared_(std::make_shared<Shared>()), parent_(parent), token_(token) {
    if (parent_.is_connected()) {
        parent_.assign([shared = shared_](asio::cancellation_type type) { shared->emit(type); });
    }
    // An already cancelled token runs the callback inside this call; the post delays its emit
    // until the task next leaves the strand.
    if (token) token_registration_ = post_on_cancel(*token, executor, shared_, /*is_shutdown=*/false);
    if (const CancelToken* shutdown = detail::current_shutdown_token()) {
        shutdown_registration_ = post_on_cancel(*shutdown, executor, shared_, /*is_shutdown=*/true);
    }
}

CancelBinding::~CancelBinding() {
    // reset() waits out a callback running on another thread, so no new emit is posted afterwards;
    // those still queued find `active` false and do nothing.
    token_registration_.reset();
    shutdown_registration_.reset();
    shared_->active = false;
    if (parent_.is_connected()) parent_.clear();
}

asio::cancellation_slot CancelBinding::slot() { return shared_->signal.slot(); }

// Dereferences the caller's token, which must therefore outlive this binding.
bool CancelBinding::token_cancelled() const {
    return (token_ && token_->is_cancelled()) || shared_->shutdown.load();
}

}  // namespace quorvel::async
