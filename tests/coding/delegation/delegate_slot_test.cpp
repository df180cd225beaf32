// The delegate slot following model switches, and metered subagent providers.
#include "coding/delegate_operations.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "coding/delegation/delegation_fixture.hpp"
#include "coding/telemetry/metered_provider.hpp"

namespace quorvel::coding {
namespace {

namespace dt = delegation_testing;

// These tests check that a delegate slot follows model switches and that a build error reaches the
// delegated request. A slot is bound by catalogue name, reports the name and model id, and hands
// out one provider until the binding or the model changes. BoundSlot joins a catalogue, a counting
// build and an empty slot, so tests can compare provider pointers with the ids asked of the build.
// The later tests follow the subagent factory into a recording sink. Members initialise in
// declaration order and context reads catalogue and counting, so both must stay above it.
struct BoundSlot {
    std::shared_ptr<const config::Config> catalogue = dt::config_from(dt::kRankedCatalogue);
    dt::CountingBuild counting;
    DelegateConfigContext context{catalogue, delegate_binding_factory("coding", counting.build)};
    DelegatedWorkSlot slot;
};

TEST(DelegatedProviders, RebindingToAnUnknownModelChangesNothingAndToAKnownOneBuildsAfresh) {
    BoundSlot bound;
    rebind_delegate(bound.context, bound.slot, "mid");
    EXPECT_EQ(bound.slot.bound_model(), "mid");
    EXPECT_EQ(bound.slot.model_name(), "mid-model");
    // Holding on to this provider also keeps its address from being reused, so the inequality
    // after the switch to "big" really proves a new object.
    const auto first = bound.slot.current();
    ASSERT_TRUE(first);
    EXPECT_EQ(bound.slot.current(), first) << "built once, then reused";

    // The build list still has one entry after three current() calls, so neither the failed switch
    // nor the repeated reads caused a build.
    rebind_delegate(bound.context, bound.slot, "nosuch");
    EXPECT_EQ(bound.slot.bound_model(), "mid");
    EXPECT_EQ(bound.slot.current(), first);
    EXPECT_EQ(*bound.counting.asked, std::vector<std::string>{"mid-model"});

    rebind_delegate(bound.context, bound.slot, "big");
    const auto rebuilt = bound.slot.current();
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, first);
    EXPECT_EQ(*bound.counting.asked, (std::vector<std::string>{"mid-model", "big-model"}));
}

TEST(DelegatedProviders, SetModelReachesTheNextBuiltProviderAndKeepsASignedInOne) {
    BoundSlot bound;
    rebind_delegate(bound.context, bound.slot, "mid");
    const auto first = bound.slot.current();
    // This takes a model id, not a catalogue name: "mid-model-2" has no catalogue entry and still
    // reaches the build unchanged.
    set_delegate_model(bound.slot, "mid-model-2");
    EXPECT_EQ(bound.slot.model_name(), "mid-model-2");
    EXPECT_NE(bound.slot.current(), first);
    EXPECT_EQ(bound.counting.asked->back(), "mid-model-2");

    DelegatedWorkSlot signed_in;
    auto provider = std::make_shared<harness::testing::ScriptedProvider>(std::vector<harness::testing::Script>{});
    // A slot filled through replace() never had a catalogue binding, so here the reported name
    // changes and the provider object stays.
    signed_in.replace(provider);
    set_delegate_model(signed_in, "other");
    EXPECT_EQ(signed_in.model_name(), "other");
    EXPECT_EQ(signed_in.current(), provider) << "a provider signed in directly cannot be rebuilt";
}

TEST(DelegatedProviders, ABuildFailureReachesTheDelegatedRequest) {
    async::Runtime rt{async::RuntimeOptions{1}};
    BoundSlot bound;
    // The slot lives on the stack inside bound, so the deleter does nothing. bound is declared
    // before slot and model and therefore outlives both.
    auto slot = std::shared_ptr<DelegatedWorkSlot>(&bound.slot, [](DelegatedWorkSlot*) {});
    // The catalogue knows this name, so the failure comes from the build, and its text must arrive
    // as the ProviderError message.
    rebind_delegate(bound.context, bound.slot, "refused");
    DelegatedModel model("delegated", slot);
    auto answered = rt.block_on(model.request(dt::prompt_of(1), {}, {}));
    ASSERT_TRUE(std::holds_alternative<capabilities::provider::ProviderError>(answered));
    EXPECT_EQ(std::get<capabilities::provider::ProviderError>(answered).message, "the factory refused refused-model");
}

TEST(DelegatedProviders, TheSubagentFactoryResolvesBuildsAndLabels) {
    async::Runtime rt{async::RuntimeOptions{1}};
    dt::CountingBuild counting;
    auto sink = std::make_shared<dt::RecordingSink>();
    SubagentProviderFactory factory = subagent_provider_factory(
        SubagentFactoryInputs{dt::config_from(dt::kRankedCatalogue), counting.build, sink, "not-a-uuid"});

    auto missing = factory("nosuch");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "model `nosuch` not found");
    auto refused = factory("refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the factory refused refused-model");

    auto made = factory("fast");
    ASSERT_TRUE(made);
    auto opened = rt.block_on((*made)->request(dt::prompt_of(1), {}, {}));
    auto stream = std::move(std::get<capabilities::provider::EventStreamPtr>(opened));
    // The stream is read to its end before the sink is inspected, so a record made at any point of
    // the reply is already there.
    while (rt.block_on(stream->next())) {
    }
    auto chats = sink->chats();
    ASSERT_EQ(chats.size(), 1u);
    // The host is the one in the account's base_url, and "anthropic" turns into the kind "claude".
    // The session text "not-a-uuid" given to the factory leaves the scope without a session id.
    EXPECT_EQ(chats[0].scope, (telemetry::TelemetryScope{"fast-model", "claude", "models.example.test", "subagent",
                                                         std::nullopt}));
}

TEST(DelegatedProviders, TelemetryKindsFollowTheWireDialect) {
    // The kind is not simply the protocol name: "deepseek-messages" shares "claude" with
    // "anthropic", and an empty protocol falls back to "openai".
    const std::vector<std::pair<std::string_view, std::string_view>> kinds{
        {"anthropic", "claude"}, {"deepseek-messages", "claude"}, {"ollama", "ollama"},
        {"responses", "responses"}, {"openai", "openai"}, {"", "openai"}};
    for (const auto& [protocol, kind] : kinds) EXPECT_EQ(telemetry_provider_kind(protocol), kind) << protocol;
}

}  // namespace
}  // namespace quorvel::coding
