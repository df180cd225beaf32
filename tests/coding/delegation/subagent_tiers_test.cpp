// Subagent tiers chosen by rank, the sources built from them, the model resolver, the tier holder
// and the signed-out provider.
#include "coding/subagent_tiers/subagent_tiers.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "coding/signed_out_provider.hpp"
#include "coding/subagent_tiers/tier_holder.hpp"
#include "coding/delegation/delegation_fixture.hpp"

namespace quorvel::coding::subagent_tiers {
namespace {

namespace dt = delegation_testing;

// These tests check how subagent tiers are chosen from the ranks in a catalogue and how late their
// providers are built. A table of catalogues goes through tier_models, and the next tests follow
// the chosen names through tier_providers and model_resolver to the counting build. There, success
// around a null provider means that no separate provider is needed. A probe source and provider
// then record builds and session ids, which shows what TierHolder caches, passes on and forgets.
// The signed-out provider is checked last.
struct TierCase {
    std::string_view label;
    std::string_view toml;
    std::string_view active_model;
    // First the catalogue name for the fast tier, then the one for the capable tier. An empty
    // optional means that tiers are off for this active model.
    std::optional<std::pair<std::string, std::string>> tiers;
};

// zeta is written first so that file order and name order disagree. With both at rank 2 the name
// decides, which makes alpha the fast tier and zeta the capable one.
constexpr std::string_view kEqualRanks = R"toml(
[provider_accounts.a]
provider = "openai"
[models.zeta]
account = "a"
model = "zeta-model"
capable_model = 2
[models.alpha]
account = "a"
model = "alpha-model"
capable_model = 2
)toml";

// other has no rank and does not count, so solo is the lowest and the highest at once and there is
// no pair to form.
constexpr std::string_view kOnlyActiveRanked = R"toml(
[provider_accounts.a]
provider = "openai"
[models.solo]
account = "a"
model = "solo-model"
capable_model = 4
[models.other]
account = "a"
model = "other-model"
)toml";

TEST(DelegatedProviders, TierModelsFollowTheRanksOfTheCatalogue) {
    const std::vector<TierCase> cases{
        {"active model unranked: tiers off although others are ranked", dt::kRankedCatalogue, "plain-model",
         std::nullopt},
        {"active model not in the catalogue", dt::kRankedCatalogue, "elsewhere-model", std::nullopt},
        {"lowest rank fast, highest capable, middle ignored", dt::kRankedCatalogue, "mid-model",
         std::pair<std::string, std::string>{"fast", "big"}},
        {"the active model may itself be a tier", dt::kRankedCatalogue, "big-model",
         std::pair<std::string, std::string>{"fast", "big"}},
        {"equal ranks order by name", kEqualRanks, "zeta-model",
         std::pair<std::string, std::string>{"alpha", "zeta"}},
        {"one ranked model is not enough", kOnlyActiveRanked, "solo-model", std::nullopt},
    };
    for (const TierCase& c : cases) {
        auto config = dt::config_from(c.toml);
        // The input is a model id and the result holds catalogue names. For "mid-model" the ranks
        // are 1, 3 and 5, so the answer is "fast" for 1 and "big" for 5.
        EXPECT_EQ(tier_models(*config, c.active_model), c.tiers) << c.label;
    }
}

TEST(DelegatedProviders, ATierOnTheActiveModelIsNoneAndTheOtherIsBuiltOnlyWhenAsked) {
    async::Runtime rt{async::RuntimeOptions{1}};
    auto config = dt::config_from(dt::kRankedCatalogue);
    dt::CountingBuild counting;

    // big-model is the rank 5 entry and therefore the capable tier itself, so only the fast side
    // needs a source that can build.
    auto [fast, capable] = tier_providers(*config, "big-model", counting.build);
    EXPECT_FALSE(fast->is_none());
    EXPECT_TRUE(capable->is_none()) << "the conversation's provider already serves the capable tier";
    EXPECT_TRUE(counting.asked->empty()) << "nothing is built before the source is asked";

    auto built = fast->provide("");
    ASSERT_TRUE(built);
    ASSERT_TRUE(*built);
    EXPECT_EQ(*counting.asked, std::vector<std::string>{"fast-model"});
    // A none source succeeds with a null provider. Having no tier is not an error, so the result
    // and the pointer inside it are checked separately.
    auto none = capable->provide("");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // An unranked active model switches off both tiers, unlike the case above, where one of them
    // remained.
    auto [off_fast, off_capable] = tier_providers(*config, "plain-model", counting.build);
    EXPECT_TRUE(off_fast->is_none());
    EXPECT_TRUE(off_capable->is_none());
}

TEST(DelegatedProviders, TheModelResolverYieldsNothingForTheActiveModelAndErrorsOtherwiseAsTheyCame) {
    auto config = dt::config_from(dt::kRankedCatalogue);
    dt::CountingBuild counting;
    auto resolver = model_resolver(config, "mid-model", counting.build);

    // The catalogue turns "mid" into "mid-model", which is the active id, so the lookup ends
    // before any build.
    auto own = resolver->resolve_delegate("mid");
    ASSERT_TRUE(own);
    EXPECT_FALSE(*own) << "the active model's own name yields nothing, not a second provider";

    auto missing = resolver->resolve_delegate("nosuch");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "model `nosuch` not found");

    auto refused = resolver->resolve_delegate("refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the factory refused refused-model");

    auto other = resolver->provide("big");
    ASSERT_TRUE(other);
    ASSERT_TRUE(*other);
    // "mid" and "nosuch" are absent because both ended before the build. The refused attempt is
    // listed because the build logs an id before it answers, and the order shows that both ways of
    // asking reach the same build.
    EXPECT_EQ(*counting.asked, (std::vector<std::string>{"refused-model", "big-model"}));
}

// Remembers the session it was bound to.
class SessionProbeProvider final : public capabilities::provider::Provider {
public:
    std::string session;
    std::string_view model() const override { return "probe"; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    // Copies the text, since a string_view only borrows it and the test reads the session after
    // the call has returned.
    void set_session_id(std::string_view id) override { session = std::string(id); }
    async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> request(
        const std::vector<kernel::Message>&, const std::vector<kernel::ToolDef>&,
        const capabilities::provider::RequestOptions&) override {
        // Using co_return makes this a coroutine, as the Task return type requires. The holder
        // test sends no request, so a fixed error is enough.
        co_return capabilities::provider::ProviderError{std::nullopt, "probe only", "", std::nullopt, false};
    }
};

class ProbeSource final : public DelegateProvider {
public:
    // provide() is const in the interface, so the members that record its calls have to be
    // mutable.
    mutable int builds = 0;
    // Shares ownership with the holder, so a test can still read a provider's session after the
    // holder has let go of it.
    mutable std::vector<std::shared_ptr<SessionProbeProvider>> made;
    Result<capabilities::provider::ProviderPtr> provide(std::string_view) const override {
        ++builds;
        made.push_back(std::make_shared<SessionProbeProvider>());
        return capabilities::provider::ProviderPtr(made.back());
    }
};

TEST(DelegatedProviders, ATierHolderBuildsOnceTellsTheSessionAndForgetsTheBuildOnReplace) {
    auto source = std::make_shared<ProbeSource>();
    TierHolder holder(source);
    // Nothing has been built yet, so the holder has to remember the id and pass it on when the
    // first provider is made.
    holder.set_session_id("session-1");

    auto first = holder.provider();
    auto again = holder.provider();
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(source->builds, 1);
    EXPECT_EQ(source->made[0]->session, "session-1") << "a provider built later still learns the session";

    // A provider exists by now, so the new id must reach it directly, without a rebuild.
    holder.set_session_id("session-2");
    EXPECT_EQ(source->made[0]->session, "session-2");

    auto next_source = std::make_shared<ProbeSource>();
    // Replacing the source drops the built provider but keeps the session id: the next build
    // learns "session-2" although set_session_id is not called again.
    holder.replace_tier_provider(next_source);
    auto replaced = holder.provider();
    ASSERT_TRUE(replaced);
    // first still owns the old provider, so its address cannot be reused and the inequality proves
    // that a new one was built.
    EXPECT_NE(*replaced, *first);
    EXPECT_EQ(next_source->builds, 1);
    EXPECT_EQ(next_source->made[0]->session, "session-2");

    holder.replace_tier_provider(none_source());
    auto inert = holder.provider();
    ASSERT_TRUE(inert);
    EXPECT_FALSE(*inert);
}

TEST(DelegatedProviders, TheSignedOutProviderFailsEveryRequestAtOnce) {
    async::Runtime rt{async::RuntimeOptions{1}};
    SignedOutProvider provider;
    EXPECT_EQ(provider.name(), "(signed out)");
    EXPECT_EQ(provider.model(), "");
    EXPECT_EQ(provider.context_window(), 0u);
    EXPECT_FALSE(provider.supports_vision());
    // The failure comes back as a ProviderError value of the request, so callers can treat it like
    // an error from any other provider.
    auto answered = rt.block_on(provider.request(dt::prompt_of(1), {}, {}));
    ASSERT_TRUE(std::holds_alternative<capabilities::provider::ProviderError>(answered));
    EXPECT_EQ(std::get<capabilities::provider::ProviderError>(answered).message,
              "signed out: no provider is configured");
}

}  // namespace
}  // namespace quorvel::coding::subagent_tiers
