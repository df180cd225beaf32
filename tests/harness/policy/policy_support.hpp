// Shared pieces of the loop-policy row tests: a clock that records sleeps, and a wire harness.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "peers/chat_sse.hpp"
#include "peers/scripted_model_server.hpp"
#include "../wire_turn.hpp"

namespace quorvel::harness::testing {

// Real wall time; every sleep returns at once, moves the monotonic time on and is recorded.
class SleepLog final : public Clock {
public:
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    MonoTime mono_now() const override {
        std::lock_guard lock(mutex_);
        return MonoTime(std::chrono::hours(1)) + slept_;
    }
    void sleep_for(std::chrono::nanoseconds d) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        slept_ += d;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::chrono::nanoseconds slept_{0};
};

// The chat-completions back end on the scripted server, making one attempt per request itself.
inline capabilities::provider::ProviderPtr chat_provider(test_peers::ScriptedModelServer& server, const EnvSnapshot& env,
                                                         bool vision = false, std::uint32_t context_window = 128'000) {
    namespace chat = capabilities::provider::openai_compat;
    using namespace std::chrono_literals;
    chat::Settings settings = chat::new_settings("sk-test", server.url("/v1/"), "m1");
    settings.retry_policy = capabilities::provider::RetryPolicy{1ms, 2ms, 1};
    settings.header_timeout = 10s;
    settings.supports_vision = vision;
    settings.context_window = context_window;
    auto provider = std::make_shared<chat::OpenAiCompatProvider>(std::move(settings), loopback_client(env),
                                                                 capabilities::provider::reasoning::ReasoningHistory::Include);
    provider->set_env(&env);
    return provider;
}

inline test_peers::ScriptedReply chat_text(const std::string& text) {
    namespace sse = test_peers::chat_sse;
    return sse::reply({sse::content(text), sse::finish("stop"), sse::done()});
}

}  // namespace quorvel::harness::testing
