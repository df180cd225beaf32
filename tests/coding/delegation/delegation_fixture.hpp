// Shared pieces of the delegated-provider tests: a recording telemetry sink, a provider build that
// counts what it builds, and a configuration with a ranked model catalogue.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coding/subagent_tiers/delegate_provider.hpp"
#include "coding/telemetry/telemetry_sink.hpp"
#include "config/config.hpp"
#include "config/load.hpp"
#include "harness/scripted.hpp"

namespace quorvel::coding::delegation_testing {

// Holds what the delegated-provider tests share: a sink that stores the chats reported to it, a
// build that logs each model id it is asked for, and helpers for configurations, event scripts and
// prompts. A test parses a catalogue, hands the build to the code under test, and then compares
// the logged ids or stored chats with what it expects. Catalogue names and model ids differ
// throughout, as in "mid" and "mid-model", so mixing them up shows as a failure.
struct RecordedChat {
    telemetry::TelemetryScope scope;
    telemetry::LlmChatEvent event;
};

class RecordingSink final : public telemetry::TelemetrySink {
public:
    void track_llm_chat(const telemetry::TelemetryScope& scope, const telemetry::LlmChatEvent& event) override {
        std::lock_guard lock(mutex_);
        chats_.push_back({scope, event});
    }
    // Returns a copy made under the lock, so a test can go through the chats without holding the
    // mutex and without seeing later additions.
    std::vector<RecordedChat> chats() const {
        std::lock_guard lock(mutex_);
        return chats_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedChat> chats_;
};

// Builds a scripted provider per call, answering one text reply, and remembers the model ids asked.
struct CountingBuild {
    // Must stay above build, whose initialiser copies this pointer. The copy lets the build log
    // into the same list even when it outlives this object.
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
    subagent_tiers::SharedProviderBuild build = std::make_shared<const subagent_tiers::ProviderBuild>(
        [asked = asked](const config::ResolvedModel& model) -> Result<capabilities::provider::ProviderPtr> {
            // The id is logged before the refusal below, so a refused build counts as asked: the
            // resolver test expects "refused-model" in the list.
            asked->push_back(model.model);
            if (model.model == "refused-model") return Error("the factory refused refused-model");
            return capabilities::provider::ProviderPtr(std::make_shared<harness::testing::ScriptedProvider>(
                std::vector<harness::testing::Script>{harness::testing::text_reply("built for " + model.model)}));
        });
};

inline std::shared_ptr<const config::Config> config_from(std::string_view toml) {
    // A catalogue that does not parse throws here, so the test fails with the parser's message and
    // not with a puzzling mismatch later.
    auto loaded = config::parse_config_text_strict(toml);
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    return std::make_shared<const config::Config>(std::move(*loaded));
}

// Four models on one account: fast (rank 1), mid (rank 3), big (rank 5) and plain (unranked).
inline constexpr std::string_view kRankedCatalogue = R"toml(
[provider_accounts.claude]
provider = "anthropic"
base_url = "https://models.example.test/v1"

[models.fast]
account = "claude"
model = "fast-model"
capable_model = 1

[models.mid]
account = "claude"
model = "mid-model"
capable_model = 3

[models.big]
account = "claude"
model = "big-model"
capable_model = 5

[models.plain]
account = "claude"
model = "plain-model"

[models.refused]
account = "claude"
model = "refused-model"
)toml";

inline harness::testing::Script events_script(std::vector<capabilities::provider::StreamEvent> events) {
    harness::testing::Script script;
    script.events = std::move(events);
    return script;
}

// Only the number of messages varies, which lets a test match it against the recorded
// messages_count. A count of zero gives an empty prompt.
inline std::vector<kernel::Message> prompt_of(std::size_t count) {
    std::vector<kernel::Message> messages(count);
    for (auto& message : messages) {
        message.role = kernel::Role::User;
        message.text = "look at the parser";
    }
    return messages;
}

}  // namespace quorvel::coding::delegation_testing
