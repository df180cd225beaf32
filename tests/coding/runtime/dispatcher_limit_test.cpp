// A host scheduler that never answers: the runtime gives up on it after its time limit, so a Stop
// queued behind the call is still served.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "coding/runtime/automation_dispatcher.hpp"
#include "coding/runtime/json_answer.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

// Blocks every call until released; keeps the token it was given.
class NeverAnsweringDispatcher final : public AutomationDispatcher {
public:
    Answer dispatch(std::string_view, const nlohmann::ordered_json&, const std::filesystem::path&,
                    const async::CancelToken& cancel) override {
        std::unique_lock lock(mutex_);
        token_ = cancel;
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return std::string("answered too late");
    }
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, quorvel::testing::kRuntimeTestPatience, [&] { return entered_; });
    }
    bool token_cancelled() {
        std::lock_guard lock(mutex_);
        return token_.is_cancelled();
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    async::CancelToken token_;
    bool entered_ = false;
    bool released_ = false;
};

TEST(DispatcherLimit, AHungHistoryCallIsRefusedAfterTheLimitAndAStopBehindItIsAnswered) {
    auto dispatcher = std::make_shared<NeverAnsweringDispatcher>();
    quorvel::testing::ScriptedRuntimeOptions options;
    options.prepare = [dispatcher](RuntimeState& state) {
        state.parts->session.session_id = "s1";
        state.automation_dispatcher = dispatcher;
    };
    quorvel::testing::ScriptedRuntime runtime(std::move(options));
    // Lets the blocked thread go before the runtime shuts its blocking pool down.
    struct Release {
        NeverAnsweringDispatcher& dispatcher;
        ~Release() { dispatcher.release(); }
    } release{*dispatcher};

    auto history = runtime.send<Shared<JsonAnswer>>([](Reply<Shared<JsonAnswer>> reply) {
        return command::FollowUp{0, std::nullopt, "history", std::move(reply)};
    });
    ASSERT_TRUE(dispatcher->wait_entered());
    auto stop = runtime.send<void>([](Reply<void> reply) { return command::Stop{0, std::move(reply)}; });

    // Time moves on until the runtime has given up; how far it had to go is not the point.
    std::atomic<bool> answered = false;
    std::thread advancer([&] {
        while (!answered) {
            runtime.clock.advance(std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto refused = runtime.wait(history);
    answered = true;
    advancer.join();
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().kind(), RuntimeError::Kind::CommandRefused);
    EXPECT_EQ(refused->error().display(), kDispatcherNoAnswer);
    EXPECT_TRUE(dispatcher->token_cancelled()) << "the scheduler is told to give up too";

    auto stopped = runtime.wait(stop);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(*stopped) << stopped->error().display();
}

}  // namespace
}  // namespace quorvel::coding::runtime
