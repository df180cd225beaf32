// Texts queued for the person by tasks beside the runtime; the runtime publishes them in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace quorvel::coding::runtime {

struct RuntimeState;

struct QueuedNotices {
    std::mutex lock;
    std::vector<std::string> texts;

    void push(std::string text) {
        std::lock_guard hold(lock);
        texts.push_back(std::move(text));
    }
};

// Takes every queued text (leaving none) and publishes each as a notice, oldest first.
void flush_queued_notices(RuntimeState& state);

}  // namespace quorvel::coding::runtime
