// Reconfiguring a launched runtime through its handle, against the scripted model server: the
// configuration a front end reads carries no key, a copy of it moves the live harness onto another
// model, and the next request names that model with the running key.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "cli/launch/headless_run.hpp"
#include "cli/launch/headless_sink.hpp"
#include "cli/launch/launch_runtime.hpp"
#include "dialect_script.hpp"
#include "support/captured_log.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::cli {
namespace {

namespace ds = quorvel::testing::dialect_script;
namespace rt = coding::runtime;

// Takes one launch from preparation through a live configuration change to a headless prompt, all
// in process. Commands go to the runtime through its handle, each carrying a oneshot for its
// answer, and the live events that follow are read until the operation finishes. Only then is the
// runtime moved into the headless loop, whose request the scripted server records. The key below
// is planted in the launch request and later searched for in the output, the log and the provider
// events.
constexpr std::string_view kLaunchKey = "sk-h51d-launch-5c0ffee1";

// Both streams go into one string, so a single search covers everything the run printed. The lock
// keeps appends whole if they come from different threads, and text() hands out a copy made under
// it.
class ReconfigureCapture final : public HeadlessSink {
public:
    Result<void> out(std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_.append(text);
        return {};
    }
    void err(std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_.append(text);
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

class LaunchReconfigureTest : public ::testing::Test {
protected:
    // The request points at the fixture's `env_`, so it must not outlive the fixture. A single
    // attempt keeps a failed call from adding to the request count the test checks.
    LaunchRequest request() {
        LaunchRequest launch;
        launch.settings.product_dirs.user_data_dir = home_.path();
        launch.settings.working_dir = dir_.path();
        config::ResolvedModel model;
        model.account = "acct-launch";
        model.provider = "openai";
        model.protocol = "openai";
        model.model = "m-first";
        model.base_url = server_.url("/v1");
        model.api_key = config::Secret(std::string(kLaunchKey));
        model.retry_max_attempts = 1;
        launch.settings.model = model;
        launch.settings.provider_type = "openai";
        launch.env = &env_;
        return launch;
    }

    // `make` gets the reply end of a fresh oneshot and builds the command around it. No answer
    // within 30 seconds becomes an unavailable error, so the caller's check fails and the test
    // does not hang. T cannot be deduced from the arguments, so callers name it.
    template <typename T>
    rt::RuntimeAnswer<T> ask(rt::RuntimeHandle& handle, auto make) {
        auto [reply, answer] = async::make_oneshot<rt::RuntimeAnswer<T>>();
        // ASSERT_EQ works only in functions returning void, so a failed send is recorded here and
        // the wait still follows.
        EXPECT_EQ(handle.commands.try_send(rt::RuntimeCommand{make(std::move(reply))}), async::TrySend::sent);
        auto got = runtime_.block_on(answer.recv_for(std::chrono::seconds(30)));
        if (!got) return rt::RuntimeError::unavailable();
        return std::move(*got);
    }

    // The tags of the live events up to and including the first `OperationFinished`.
    std::vector<std::size_t> events_until_finished(async::Receiver<rt::LiveEvent>& events,
                                                   std::vector<rt::LiveEvent>& seen) {
        std::vector<std::size_t> tags;
        for (;;) {
            auto event = runtime_.block_on(events.recv_for(std::chrono::seconds(30)));
            // Without an event the list ends early and lacks the OperationFinished tag, which the
            // caller detects.
            if (!event || !*event) return tags;
            tags.push_back((*event)->index());
            seen.push_back(**event);
            if (std::holds_alternative<rt::live::OperationFinished>(**event)) return tags;
        }
    }

    quorvel::testing::ScratchTree home_;
    quorvel::testing::ScratchTree dir_;
    // A fixed map keeps the variables of the machine running the test out of the launch.
    EnvSnapshot env_ = EnvSnapshot::from_map({{"HOME", "/nonexistent"}, {"PATH", "/usr/bin:/bin"}});
    test_peers::ScriptedModelServer server_;
    // Declared last and therefore destroyed first, while the server, the environment and the
    // directories still exist.
    async::Runtime runtime_;
};

TEST_F(LaunchReconfigureTest, TheNextRequestAfterAReconfigureNamesTheNewModelAndKeepsTheKeyHidden) {
    // Starts before the launch is prepared and at trace level, so even the most detailed lines of
    // the whole launch are searched for the key.
    quorvel::testing::CapturedLog log("quorvel", "launch-reconfigure-log-", log::Level::trace);
    server_.push(ds::answer(ds::Dialect::chat, "answered by the second model"));
    auto prepared = runtime_.block_on(prepare_launch_runtime(request()));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    rt::RuntimeHandle handle = prepared->runtime.handle;
    // Both commands carry this generation, and a successful change answers with the next one: 3
    // would become 4.
    const std::uint64_t before = handle.status().generation;

    auto current = ask<std::shared_ptr<rt::RuntimeConfig>>(
        handle, [&](auto reply) { return rt::command::CurrentConfig{before, std::move(reply)}; });
    ASSERT_TRUE(current && *current);
    ASSERT_TRUE((*current)->settings.model);
    EXPECT_FALSE((*current)->settings.model->api_key) << "a front end never sees the key";

    // The front end copies what it read, changes the model and hands it back.
    auto copy = std::make_shared<rt::RuntimeConfig>(**current);
    // The key is still absent from the copy, so the key in the later model request can only come
    // from what the runtime already held.
    copy->settings.model->model = "m-second";
    const std::shared_ptr<const rt::RuntimeConfig> next = copy;
    auto changed = ask<std::uint64_t>(
        handle, [&](auto reply) { return rt::command::Reconfigure{before, next, std::move(reply)}; });
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_EQ(*changed, before + 1);

    std::vector<rt::LiveEvent> seen;
    // Has to happen before the headless loop, because that call moves the runtime away together
    // with its event receiver.
    const auto tags = events_until_finished(prepared->runtime.front_end.live_events, seen);
    // Gives the position of the first matching event, or the number of tags if it never came. With
    // tags {5, 2, 9}, index 2 gives 1 and index 7 gives 3.
    const auto at = [&](rt::LiveEvent alternative) {
        return std::find(tags.begin(), tags.end(), alternative.index()) - tags.begin();
    };
    const auto provider_changed = at(rt::live::ProviderChanged{}), selection = at(rt::live::ModelSelection{}),
               finished = at(rt::live::OperationFinished{});
    // This check carries the next two: a missing event would sit at tags.size(), beyond
    // `finished`, so the ordering also proves that both other events arrived.
    ASSERT_LT(finished, static_cast<std::ptrdiff_t>(tags.size())) << "the reconfiguration finished";
    EXPECT_LT(provider_changed, selection);
    EXPECT_LT(selection, finished);

    ReconfigureCapture sink;
    HeadlessOptions options;
    options.jsonl = true;
    options.skip_permissions = true;
    auto outcome = runtime_.block_on(run_headless_loop(std::move(prepared->runtime), "which model are you", options,
                                                       "openai", "m-second", {}, &sink));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->exit_code, 0) << sink.text();

    const auto requests = server_.requests();
    // One request means that the reconfiguration itself did not call the model, and it makes
    // requests[0] valid to read.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body).at("model"), "m-second");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kLaunchKey))
        << "the copied configuration kept the running key of the same account";

    // The key went to the model service and nowhere else.
    EXPECT_EQ(sink.text().find(kLaunchKey), std::string::npos) << sink.text();
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kLaunchKey), std::string::npos) << line;
    for (const auto& event : seen) {
        // The ordering checks above already proved that at least one such event exists, so this
        // branch does run.
        if (const auto* changed_event = std::get_if<rt::live::ProviderChanged>(&event)) {
            EXPECT_EQ(changed_event->live, "m-second");
            EXPECT_EQ(changed_event->configured.find(kLaunchKey), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace quorvel::cli
