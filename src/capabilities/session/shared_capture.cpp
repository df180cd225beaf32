// The background capture task and its shared outcome.
#include "capabilities/session/shared_capture.hpp"

#include <utility>

#include "base/async/runtime.hpp"

namespace quorvel::capabilities::session::snapshot {

namespace {

// Finishes the capture as lost when the task's frame goes away without an outcome (an exception,
// or the runtime dropping the task at shutdown).
struct LostCaptureGuard {
    std::shared_ptr<SharedCapture> capture;
    ~LostCaptureGuard() { capture->finish(Error(std::string(kCaptureTaskLost))); }
};

async::Task<void> run_capture(std::shared_ptr<SharedCapture> capture, RewindStoreHandle store, std::string pin) {
    LostCaptureGuard guard{capture};
    auto job = [store = std::move(store), pin = std::move(pin)] { return store->capture(pin); };
    CaptureOutcome outcome = co_await async::spawn_blocking(std::move(job));
    capture->finish(std::move(outcome));
}

}  // namespace

std::shared_ptr<SharedCapture> SharedCapture::start(RewindStoreHandle store, std::string pin) {
    auto capture = std::make_shared<SharedCapture>();
    async::spawn(run_capture(capture, std::move(store), std::move(pin)), "workspace-capture");
    return capture;
}

async::Task<CaptureOutcome> SharedCapture::wait() {
    for (;;) {
        const std::uint64_t seen = done_.epoch();
        if (std::optional<CaptureOutcome> known = peek()) co_return std::move(*known);
        auto waited = co_await done_.wait(seen, nullptr);
        if (!waited) co_return Error(std::string(kCaptureTaskLost));
    }
}

std::optional<CaptureOutcome> SharedCapture::peek() const {
    std::lock_guard lock(mutex_);
    return outcome_;
}

void SharedCapture::finish(CaptureOutcome outcome) {
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return;
        outcome_ = std::move(outcome);
    }
    done_.notify_all();
}

}  // namespace quorvel::capabilities::session::snapshot
