// CancelToken over std::stop_source: the standard type already gives thread-safe callbacks with
// the right removal semantics; the tree is a stop_callback on the parent per child.
#include "base/async/cancel.hpp"

#include <optional>
#include <stop_token>

namespace quorvel::async {

Error cancelled_error() { return Error(ErrorKind::cancelled, "cancelled"); }
Error timed_out_error() { return Error(ErrorKind::timed_out, "timed out"); }

namespace {

struct CancelChild {
    std::stop_source child;
    void operator()() noexcept { child.request_stop(); }
};

}  // namespace

struct CancelToken::State {
    std::stop_source source;
    // Keeps the chain above alive, so a child of a temporary child still hears the root.
    std::shared_ptr<State> parent;
    // Links this token to its parent; removed when the last copy of this token goes away.
    std::optional<std::stop_callback<CancelChild>> parent_link;
};

struct CancelToken::Registration::Impl {
    explicit Impl(std::stop_token token, std::function<void()> fn)
        : callback(std::move(token), std::move(fn)) {}
    std::stop_callback<std::function<void()>> callback;
};

CancelToken::Registration::Registration() noexcept = default;
CancelToken::Registration::Registration(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CancelToken::Registration::Registration(Registration&&) noexcept = default;
CancelToken::Registration& CancelToken::Registration::operator=(Registration&&) noexcept = default;
CancelToken::Registration::~Registration() = default;
void CancelToken::Registration::reset() { impl_.reset(); }

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}
CancelToken::CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancelToken CancelToken::child() const {
    auto state = std::make_shared<State>();
    state->parent = state_;
    state->parent_link.emplace(state_->source.get_token(), CancelChild{state->source});
    return CancelToken(std::move(state));
}

void CancelToken::cancel() const { state_->source.request_stop(); }

bool CancelToken::is_cancelled() const { return state_->source.stop_requested(); }

Result<void> CancelToken::check() const {
    if (is_cancelled()) return cancelled_error();
    return ok();
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
    return Registration(std::make_unique<Registration::Impl>(state_->source.get_token(), std::move(fn)));
}

}  // namespace quorvel::async
