// What the runtime puts into each delegation slot, with and without a native session id and a
// telemetry recorder, and how the shared tier holders and the delegation record follow.
#include "coding/runtime/delegated_providers.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/usage_provider.hpp"
#include "coding/delegation/delegation_fixture.hpp"
#include "coding/parts/new_session_records.hpp"
#include "coding/parts/session_store_handle.hpp"
#include "coding/runtime/delegation_services.hpp"
#include "coding/subagent_tiers/subagent_tiers.hpp"
#include "coding/subagent_tiers/tier_holder.hpp"
#include "coding/telemetry/metered_provider.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace dt = delegation_testing;
using capabilities::provider::ProviderPtr;

// These tests run delegated_providers over hand-built runtime parts and read back what lands in
// the conversation, review and subagent slots. slotted_parts decides whether there is a native
// session, config_for supplies the active model, and small helpers look beneath the metering
// wrapper. The last test covers the longer path: rebuild_shared_services sets up tier holders,
// delegation record and resolver, delegated_providers brings in the session, and
// apply_shared_services adjusts them after a model switch. Its configurations share the same
// holders, so a change made through one is visible through the others.
constexpr std::string_view kSessionId = "0190f3a2-7c4b-7d1e-9a0b-1234567890ab";

// The slot is mounted but unfilled: the pointer is set while the optional inside is empty. That
// differs from a default RuntimeParts, where the slot pointer itself is null.
parts::ProviderSlot new_provider_slot() {
    return std::make_shared<Guarded<std::optional<ProviderPtr>>>("test slot poisoned");
}

// The result is null both for an unfilled slot and for one holding a null provider. The slot
// pointer itself must be set. The lock lasts only for this expression, and the caller gets its own
// copy of the provider pointer.
ProviderPtr held(const parts::ProviderSlot& slot) { return slot->lock()->value_or(nullptr); }

// Parts with the conversation, review and subagent slots; a native session in `dir` when asked.
parts::RuntimeParts slotted_parts(const std::filesystem::path* dir) {
    parts::RuntimeParts parts;
    parts.conversation_provider = new_provider_slot();
    parts.review_slot = new_provider_slot();
    parts.subagent_slot = new_provider_slot();
    // Session id and store are set together, and without a directory both keep their defaults,
    // which is what the tests mean by having no native id.
    if (dir) {
        parts.session.session_id = std::string(kSessionId);
        parts.session.session_store = std::make_shared<const parts::SessionStore>(parts::SessionStore{*dir, *dir, {}});
    }
    return parts;
}

// The model goes in already resolved, so callers pass an id such as "mid-model" and not the
// catalogue name "mid". Tests that look nothing up by name can leave the catalogue null.
RuntimeConfig config_for(std::string model_id, std::shared_ptr<const config::Config> catalogue = nullptr) {
    RuntimeConfig config;
    // The stored usage row in the review test is expected to carry this type as its provider,
    // while telemetry reports the kind "claude" for the same session.
    config.settings.provider_type = "anthropic";
    config::ResolvedModel model;
    model.model = std::move(model_id);
    model.base_url = "https://models.example.test/v1";
    config.settings.model = model;
    config.settings.config = std::move(catalogue);
    return config;
}

// Takes off one layer only. Null means the outermost provider is not metered, so a missing wrapper
// shows up as a failed null check. The pointer is borrowed and valid only while the given provider
// lives.
const capabilities::provider::Provider* unwrap_metered(const ProviderPtr& provider) {
    const auto* metered = dynamic_cast<const telemetry::MeteredProvider*>(provider.get());
    return metered ? metered->inner().get() : nullptr;
}

// An empty purpose is a real answer, the one the conversation's own wrapper gives, so an unmetered
// provider returns a marker text to keep the two cases apart.
std::optional<std::string> purpose_of(const ProviderPtr& provider) {
    const auto* metered = dynamic_cast<const telemetry::MeteredProvider*>(provider.get());
    return metered ? metered->context().purpose : std::optional<std::string>("<not metered>");
}

TEST(DelegatedProviders, SlotsWithOrWithoutANativeIdAndARecorder) {
    struct SlotCase {
        bool native;
        bool recorder;
    };
    for (const SlotCase c : {SlotCase{false, false}, SlotCase{true, false}, SlotCase{false, true}, SlotCase{true, true}}) {
        const std::string label = std::string(c.native ? "native id" : "no native id") +
                                  (c.recorder ? ", recorder" : ", no recorder");
        // Each round gets its own directory, so no session file carries over from one combination
        // to the next.
        quorvel::testing::ScratchTree tree;
        const std::filesystem::path dir = tree.path();
        parts::RuntimeParts parts = slotted_parts(c.native ? &dir : nullptr);
        RuntimeConfig config = config_for("claude-test");
        if (c.recorder) config.telemetry = std::make_shared<dt::RecordingSink>();
        // The script list is empty because this test compares object identities and sends no
        // request.
        auto bare = std::make_shared<harness::testing::ScriptedProvider>(std::vector<harness::testing::Script>{});

        ProviderPtr returned = delegated_providers(parts, config, bare);
        const ProviderPtr conversation = held(parts.conversation_provider);
        const ProviderPtr review = held(parts.review_slot);
        const ProviderPtr subagent = held(parts.subagent_slot);
        EXPECT_EQ(returned, conversation) << label;

        // The provider under the telemetry wrappers: the bare one, or the session usage wrapper.
        const capabilities::provider::Provider* base = c.recorder ? unwrap_metered(conversation) : conversation.get();
        // In the recorder rounds base is null when the conversation provider is not metered, so
        // this stops the test before the casts and comparisons that follow.
        ASSERT_NE(base, nullptr) << label;
        if (c.native) {
            EXPECT_NE(dynamic_cast<const capabilities::session::UsageProvider*>(base), nullptr) << label;
        } else {
            EXPECT_EQ(base, bare.get()) << label << ": no session usage recording without a native id";
        }
        // With a recorder the slots hold different wrappers, one per purpose, over a single shared
        // base. Usage is therefore booked by one object whichever slot is used, and only the label
        // differs.
        if (c.recorder) {
            EXPECT_EQ(purpose_of(conversation), std::nullopt) << label;
            EXPECT_EQ(purpose_of(review), "code_review") << label;
            EXPECT_EQ(purpose_of(subagent), "subagent") << label;
            EXPECT_EQ(unwrap_metered(review), base) << label;
            EXPECT_EQ(unwrap_metered(subagent), base) << label;
        } else {
            EXPECT_EQ(review, conversation) << label << ": the same object in every slot";
            EXPECT_EQ(subagent, conversation) << label;
        }
    }
}

TEST(DelegatedProviders, SlotsTheAssemblyDidNotMountStayAbsent) {
    parts::RuntimeParts parts;
    parts.conversation_provider = new_provider_slot();
    RuntimeConfig config = config_for("claude-test");
    // With a recorder set, labelled wrappers for review and subagent would be due. Their slots are
    // null pointers here, so they must be neither dereferenced nor created.
    config.telemetry = std::make_shared<dt::RecordingSink>();
    auto bare = std::make_shared<harness::testing::ScriptedProvider>(std::vector<harness::testing::Script>{});
    delegated_providers(parts, config, bare);
    EXPECT_FALSE(parts.review_slot);
    EXPECT_FALSE(parts.subagent_slot);
    EXPECT_TRUE(held(parts.conversation_provider));
}

TEST(DelegatedProviders, AReviewRequestIsBookedIntoTheSessionAndRecordedAsCodeReview) {
    async::Runtime rt{async::RuntimeOptions{1}};
    quorvel::testing::ScratchTree tree;
    const std::filesystem::path dir = tree.path();
    // The usage is read back from this record at the end, so it has to be on disk before the
    // request is made. Its id is the same one that slotted_parts puts into the session.
    capabilities::session::SessionMeta meta = parts::new_session_record(kSessionId, dir.string(), 1'000);
    meta.owner = capabilities::session::StorageOwner::Native;
    ASSERT_TRUE(capabilities::session::write_meta(dir, meta));

    parts::RuntimeParts parts = slotted_parts(&dir);
    RuntimeConfig config = config_for("claude-test");
    auto sink = std::make_shared<dt::RecordingSink>();
    config.telemetry = sink;
    namespace pev = kernel::provider::event;
    auto bare = std::make_shared<harness::testing::ScriptedProvider>(std::vector<harness::testing::Script>{
        dt::events_script({pev::Text{"fine"}, pev::Usage{{120, 9, 20}}, pev::Done{false}})});
    delegated_providers(parts, config, bare);

    // The request goes through the review slot and not the conversation slot, and its two prompt
    // messages are the messages_count of 2 expected below.
    auto opened = rt.block_on(held(parts.review_slot)->request(dt::prompt_of(2), {}, {}));
    auto stream = std::move(std::get<capabilities::provider::EventStreamPtr>(opened));
    // Usage arrives as the second of three events, so telemetry and the session record can be
    // complete only once the stream has been read through.
    while (rt.block_on(stream->next())) {
    }

    auto chats = sink->chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].scope, (telemetry::TelemetryScope{"claude-test", "claude", "models.example.test",
                                                         "code_review", std::string(kSessionId)}));
    EXPECT_EQ(chats[0].event.input_tokens, 120u);
    EXPECT_EQ(chats[0].event.messages_count, 2u);
    auto stored = capabilities::session::read_meta(dir, kSessionId);
    ASSERT_TRUE(stored);
    // Telemetry keeps the full input of 120, whereas the session row expects 100, because the 20
    // in the third place is taken out of the first figure: 120 - 20 = 100. The 9 and the 20 stay
    // as they came.
    EXPECT_EQ(stored->detached_model_usage,
              (std::vector<capabilities::session::ModelUsageStat>{{"anthropic", "claude-test", {100, 9, 20}}}));
}

TEST(DelegatedProviders, APoisonedSlotKeepsItsOldProvider) {
    parts::RuntimeParts parts = slotted_parts(nullptr);
    auto old = std::make_shared<harness::testing::ScriptedProvider>(std::vector<harness::testing::Script>{});
    *parts.review_slot->lock() = old;
    // The guard is a local of the try block, so it is destroyed while the exception unwinds, and
    // that is what marks the slot as poisoned.
    try {
        auto lock = parts.review_slot->lock();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(parts.review_slot->poisoned());
    auto next = std::make_shared<harness::testing::ScriptedProvider>(std::vector<harness::testing::Script>{});
    RuntimeConfig config = config_for("claude-test");
    delegated_providers(parts, config, next);
    // Reading the slot now means looking past the poison, so held(), which uses the plain lock(),
    // is not used for it.
    EXPECT_EQ(parts.review_slot->lock_ignoring_poison()->value_or(nullptr), old);
    // One poisoned slot does not hold up the others. Without a native id or a recorder nothing is
    // wrapped, so this slot holds the very pointer that was passed in.
    EXPECT_EQ(held(parts.subagent_slot), next);
}

std::string tier_model(const std::shared_ptr<subagent_tiers::TierHolder>& holder) {
    const auto* tier = dynamic_cast<const subagent_tiers::TierSource*>(holder->source().get());
    return tier ? tier->model().model : std::string("<none>");
}

TEST(DelegatedProviders, TierHoldersAndTheDelegationRecordFollowTheSessionAndTheModel) {
    quorvel::testing::ScratchTree tree;
    const std::filesystem::path dir = tree.path();
    auto catalogue = dt::config_from(dt::kRankedCatalogue);
    dt::CountingBuild counting;
    // mid-model has rank 3, between fast at 1 and big at 5, so both tiers differ from the active
    // model and both holders start with a real source.
    RuntimeConfig config = config_for("mid-model", catalogue);
    config.tier_config = std::make_shared<const subagent_tiers::TierConfig>(subagent_tiers::TierConfig{catalogue, counting.build});

    // This has to run first: the calls below work on the holders and the record it sets up, and
    // the later configurations copy those pointers.
    rebuild_shared_services(config);
    ASSERT_TRUE(config.fast_tier && config.capable_tier && config.delegation);
    EXPECT_EQ(tier_model(config.fast_tier), "fast-model");
    EXPECT_EQ(tier_model(config.capable_tier), "big-model");
    EXPECT_FALSE(*config.delegation->session_id.lock());
    EXPECT_FALSE(*config.delegation->factory.lock()) << "no factory without a telemetry recorder";
    ASSERT_TRUE(config.model_resolver);
    // The result has two layers. Success around a null provider means that the conversation's own
    // provider should be used, while a failed lookup would be an error in the outer layer.
    auto resolved_own = config.model_resolver->provide("mid");
    ASSERT_TRUE(resolved_own);
    EXPECT_FALSE(*resolved_own) << "the active model needs no second provider";

    parts::RuntimeParts parts = slotted_parts(&dir);
    auto bare = std::make_shared<harness::testing::ScriptedProvider>(std::vector<harness::testing::Script>{});
    // The session id and directory come from parts, so it is this call that carries them into the
    // tier holders and the record. The factory stays empty because there is still no recorder.
    delegated_providers(parts, config, bare);
    EXPECT_EQ(config.fast_tier->session_id(), std::string(kSessionId));
    EXPECT_EQ(*config.delegation->session_id.lock(), std::string(kSessionId));
    ASSERT_TRUE(*config.delegation->usage_sink.lock());
    EXPECT_EQ((*config.delegation->usage_sink.lock())->session_dir, dir);
    EXPECT_FALSE(*config.delegation->factory.lock());

    // A switch to a model without tiers: the providers stay through delegated_providers, and
    // become inert once the shared services are applied.
    const auto fast_holder = config.fast_tier;
    // The new configuration copies pointers, not the objects behind them. Whoever already holds a
    // tier holder or the record therefore sees what is changed through switched.
    RuntimeConfig switched = config_for("plain-model", catalogue);
    switched.tier_config = config.tier_config;
    switched.fast_tier = config.fast_tier;
    switched.capable_tier = config.capable_tier;
    switched.delegation = config.delegation;
    delegated_providers(parts, switched, bare);
    EXPECT_EQ(tier_model(switched.fast_tier), "fast-model");
    apply_shared_services(switched);
    EXPECT_EQ(switched.fast_tier, fast_holder) << "swapped in place";
    EXPECT_EQ(tier_model(switched.fast_tier), "<none>");
    EXPECT_EQ(tier_model(switched.capable_tier), "<none>");
    // The outer dereference goes through the lock, and the arrow then reaches into the stored
    // snapshot, which must name the new active model.
    EXPECT_EQ((*switched.delegation->snapshot.lock())->model_name, "plain-model");
    // The resolver was not carried over to switched, so this one was made after the switch. With
    // plain-model active, "mid" is a different model and yields a provider of its own.
    auto resolved_old = switched.model_resolver->provide("mid");
    ASSERT_TRUE(resolved_old);
    EXPECT_TRUE(*resolved_old) << "the resolver follows the new active model";

    // Back on a ranked model with a recorder: tiers return and the delegation factory is installed.
    RuntimeConfig ranked = switched;
    // ranked has its own copy of the settings, so switched keeps plain-model, while the holders
    // and the record remain shared.
    ranked.settings.model->model = "fast-model";
    ranked.telemetry = std::make_shared<dt::RecordingSink>();
    // Here delegated_providers alone brings the capable tier back. For plain-model, which has no
    // tiers, the same call left the holders as they were until apply_shared_services ran.
    delegated_providers(parts, ranked, bare);
    EXPECT_EQ(tier_model(ranked.fast_tier), "<none>") << "the fast tier is the active model";
    EXPECT_EQ(tier_model(ranked.capable_tier), "big-model");
    // Copying the factory out lets go of the lock at the end of this statement, so the record is
    // not locked while the factory builds.
    SubagentProviderFactory factory = *ranked.delegation->factory.lock();
    ASSERT_TRUE(factory);
    auto made = factory("big");
    ASSERT_TRUE(made);
    EXPECT_EQ(purpose_of(*made), "subagent");
}

}  // namespace
}  // namespace quorvel::coding::runtime
