// The model hosting row: offers from the configuration, and which provider `provider_for` hands
// out — the conversation's own through the `llm` seam, any other through the subagent slots.
#include "coding/host_rows/models_host_row.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/async/runtime.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "config/config.hpp"
#include "harness/fixture.hpp"
#include "harness/seams.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::host_rows::models_host_test {
namespace {

using capabilities::provider::ProviderPtr;

// Carries a `via` label next to the model name, so a test can see who built the provider it was
// handed. It is also ModelSwitchable, which lets its model be changed after it is built.
class RecordingProvider final : public capabilities::provider::Provider, public subagent_tiers::ModelSwitchable {
public:
    explicit RecordingProvider(std::string model, std::string via = "") : model_(std::move(model)), via_(std::move(via)) {}
    std::string_view model() const override { return model_; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    void set_session_id(std::string_view) override {}
    // Replaces the model and leaves `via_` alone, so a renamed provider still shows where it came
    // from.
    void set_model(std::string_view model) override { model_ = std::string(model); }
    async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> request(
        const std::vector<kernel::Message>&, const std::vector<kernel::ToolDef>&,
        const capabilities::provider::RequestOptions&) override {
        // The tests open providers but send no requests, so an empty error is enough of an answer.
        co_return capabilities::provider::ProviderError{};
    }
    const std::string& via() const { return via_; }

private:
    std::string model_;
    std::string via_;
};

// Serves the ids it knows, with the resolver's own error for the rest; counts its calls.
class FakeResolver final : public subagent_tiers::DelegateProvider {
public:
    Result<ProviderPtr> provide(std::string_view selector) const override {
        // Counted before the id is looked at, so refused ids count too. A count of zero therefore
        // means the resolver was not asked at all.
        ++calls;
        if (selector == "unknown") return Error(ErrorKind::not_found, "model `unknown` not found");
        return ProviderPtr(std::make_shared<RecordingProvider>(std::string(selector), "resolver"));
    }
    mutable int calls = 0;
};

// Gives "?" for a null provider or one of another type, so an unexpected provider shows as a
// mismatch and not as a crash.
std::string via_of(const ProviderPtr& provider) {
    auto* recording = dynamic_cast<RecordingProvider*>(provider.get());
    return recording ? recording->via() : "?";
}

// A root context with a binding whose current model is `main` and whose resolver slot is filled.
// The `llm` seam stays empty until mount_llm, which lets a test run without it.
struct ModelsTree {
    ModelsTree() {
        binding->current_model = "main";
        binding->state = std::make_shared<subagent_tiers::SubagentModelState>();
        *binding->state->resolver.lock() = resolver;
    }
    void mount_llm(std::string model) {
        // Kept as a member so that a test can compare the opened provider with this exact object.
        llm = std::make_shared<RecordingProvider>(std::move(model), "llm");
        // The seam is filled through this call once per tree; a test picks the model the
        // conversation runs here, and it may differ from the binding's current model.
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(llm)));
    }
    // The provider's model and where it came from, or the error text.
    std::string ask(std::string_view id) {
        // The result holds either a provider or an error text. The text is handled first, so the
        // get below cannot throw.
        harness::OpenedModel opened = provider_for(*binding, root, id);
        if (auto* text = std::get_if<std::string>(&opened)) return "error: " + *text;
        const ProviderPtr& provider = std::get<ProviderPtr>(opened);
        return std::string(provider->model()) + " via " + via_of(provider);
    }

    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    std::shared_ptr<ModelsHostBinding> binding = std::make_shared<ModelsHostBinding>();
    std::shared_ptr<RecordingProvider> llm;
};

TEST(ModelsHostProviderFor, TheConversationsModelIsTheLlmSeamsAndOthersComeFromTheResolver) {
    ModelsTree tree;
    tree.mount_llm("main");
    EXPECT_EQ(tree.ask("main"), "main via llm");
    // The labels already tell the two sources apart; the count also rules out a resolver call
    // whose result was thrown away. It is checked here because the next two questions do reach the
    // resolver.
    EXPECT_EQ(tree.resolver->calls, 0) << "the conversation's own model never reaches the resolver";
    EXPECT_EQ(tree.ask("small"), "small via resolver");
    EXPECT_EQ(tree.ask("unknown"), "error: model `unknown` not found");
}

TEST(ModelsHostProviderFor, WithoutAnLlmRowTheCurrentModelHasNoProvider) {
    ModelsTree tree;
    EXPECT_EQ(tree.ask("main"), "error: " + std::string(kNoLlmProvider));
    // The current model is not quietly built by the resolver when the seam is empty: the answer is
    // an error, and the resolver is left alone.
    EXPECT_EQ(tree.resolver->calls, 0);
}

// After `/model` the `llm` seam runs another model than the one the tree was assembled with: the
// old id is then an ordinary model, built for itself, not answered with the new provider.
TEST(ModelsHostProviderFor, AfterAModelChangeTheOldIdIsBuiltAndTheNewOneIsTheConversations) {
    ModelsTree tree;
    // The binding still says `main` while the seam runs `switched`. What the seam runs decides
    // which id is the conversation's own.
    tree.mount_llm("switched");
    EXPECT_EQ(tree.ask("main"), "main via resolver");
    EXPECT_EQ(tree.ask("switched"), "switched via llm");
}

TEST(ModelsHostProviderFor, TheWrapperTelemetryFactoryAndModelNameApplyInThatOrder) {
    ModelsTree tree;
    std::vector<std::string> steps;
    auto wrap = [&steps](std::string label) {
        // The label is captured by copy because it is gone once wrap returns, while the wrapper
        // stays in its slot. The steps are captured by reference so that both wrappers write to
        // the same list.
        return subagent_tiers::ProviderWrapper([&steps, label](std::string_view id, ProviderPtr inner) {
            steps.push_back(label + "(" + std::string(id) + ", " + via_of(inner) + ")");
            return ProviderPtr(std::make_shared<RecordingProvider>(std::string(inner->model()), label));
        });
    };
    *tree.binding->state->wrapper.lock() = wrap("wrapper");
    *tree.binding->state->telemetry.lock() = wrap("telemetry");
    EXPECT_EQ(tree.ask("small"), "small via telemetry");
    // Each step names the provider it received. The resolver's goes into the wrapper and the
    // wrapper's goes into telemetry, so telemetry is outermost and its label is the one ask
    // reports.
    EXPECT_EQ(steps, (std::vector<std::string>{"wrapper(small, resolver)", "telemetry(small, wrapper)"}));

    *tree.binding->state->model_name.lock() = "renamed";
    // The renamed provider still reports telemetry, so setting the name does not replace the
    // outermost provider.
    EXPECT_EQ(tree.ask("small"), "renamed via telemetry");
}

TEST(ModelsHostProviderFor, PoisonedSlots) {
    // Throws while the lock is held, so the guard is released during unwinding and the slot is
    // marked poisoned. The exception is caught here, and the test goes on with the damaged slot.
    auto poison = [](auto& guarded) {
        try {
            auto held = guarded.lock();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    };
    {
        // Each block has its own tree, so exactly one slot is poisoned at a time and the answer
        // can be put down to it.
        ModelsTree tree;
        poison(tree.binding->state->resolver);
        EXPECT_EQ(tree.ask("small"), "error: subagent model resolver is unavailable");
    }
    {
        ModelsTree tree;
        poison(tree.binding->state->wrapper);
        // The wrapper can be done without, so the resolver's provider is handed out bare. A
        // poisoned resolver or telemetry slot ends in an error instead.
        EXPECT_EQ(tree.ask("small"), "small via resolver") << "a poisoned wrapper slot is passed over";
    }
    {
        ModelsTree tree;
        poison(tree.binding->state->telemetry);
        // The resolver works here, yet its provider is not handed out without telemetry.
        EXPECT_EQ(tree.ask("small"), "error: subagent telemetry provider factory is unavailable");
    }
}

TEST(ModelsHostOffers, DefaultsForDisplayNameAndVision) {
    config::Config config;
    config::ModelProfileConfig plain;
    plain.account = "acme";
    plain.model = "acme-vision-pro";
    plain.context_window = 64000;
    plain.capable_model = 2;
    // Copied once `plain` is complete, so `named` and `refused` differ from it just in the fields
    // set after the copy.
    config::ModelProfileConfig named = plain;
    named.model = "acme-text";
    named.display_name = "Acme Text";
    named.note = "cheap";
    config::ModelProfileConfig refused = plain;
    // The model name still contains "vision", so the flag and the guess disagree and the test can
    // see which one wins.
    refused.supports_vision = false;
    // Listed out of order on purpose of the checks below: the offers come back sorted by id, with
    // `a-plain` first.
    config.models = {{"b-named", named}, {"a-plain", plain}, {"c-refused", refused}};

    const std::vector<harness::ModelEntry> offers = model_offers(config);
    ASSERT_EQ(offers.size(), 3u);
    EXPECT_EQ(offers[0].id, "a-plain");
    // Without a display name the offer shows the model name, not the profile's id.
    EXPECT_EQ(offers[0].display_name, "acme-vision-pro");
    EXPECT_TRUE(offers[0].vision) << "guessed from the model name";
    // The rank is the profile's `capable_model` value, 2 here.
    EXPECT_EQ(offers[0].rank, 2);
    EXPECT_EQ(offers[0].context_window, 64000u);
    EXPECT_EQ(offers[1].display_name, "Acme Text");
    // `acme-text` gives no hint of vision and has no flag set, so the guess is false.
    EXPECT_FALSE(offers[1].vision);
    EXPECT_EQ(offers[1].note, "cheap");
    EXPECT_FALSE(offers[2].vision) << "an explicit flag wins over the guess";
    EXPECT_TRUE(model_offers(config::Config{}).empty());
}

TEST(ModelsHostRow, FillsTheModelsSeamOnceAndOpensThroughIt) {
    ModelsTree tree;
    tree.mount_llm("main");
    auto config = std::make_shared<config::Config>();
    config::ModelProfileConfig profile;
    profile.account = "acme";
    profile.model = "acme-1";
    config->models = {{"main", profile}};
    // Set before the mount, which builds the catalog entries from it.
    tree.binding->config = config;
    async::Runtime rt{async::RuntimeOptions{1}};
    auto row = models_host_row(tree.binding);
    ASSERT_TRUE(rt.block_on(row->mount(tree.root, {})));
    // Looked up by core and realm, as a consumer of the seam would, so the test does not depend on
    // the row object for the catalog.
    auto catalog = harness::service::lookup_models(tree.root.core(), tree.root.realm());
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->entries.size(), 1u);
    EXPECT_EQ(catalog->current_model, "main");
    // Opened by the profile id `main`, although the profile's model is `acme-1`: ids, not model
    // names, select the provider.
    harness::OpenedModel opened = rt.block_on(catalog->open("main"));
    ASSERT_TRUE(std::holds_alternative<ProviderPtr>(opened));
    // Compares pointers, so an equal but separately built provider would fail. The conversation's
    // model has to be the same object the `llm` seam holds.
    EXPECT_EQ(std::get<ProviderPtr>(opened), tree.llm);

    // The first mount still holds the seam, so mounting the same row again must report an error
    // and not replace the catalog.
    auto again = rt.block_on(row->mount(tree.root, {}));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().to_string().find("already provided"), std::string::npos) << again.error().to_string();
}

}  // namespace
}  // namespace quorvel::coding::host_rows::models_host_test
