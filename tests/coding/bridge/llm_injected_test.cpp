// The `llm-injected` row mounted through the row framework: which provider fills `llm`, and why not.
#include "coding/host_rows/llm_injected_row.hpp"

#include <gtest/gtest.h>

#include "capabilities/provider/llm_seam.hpp"
#include "harness/fixture.hpp"
#include "harness/operations.hpp"
#include "harness/scripted.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/registry.hpp"

namespace quorvel::coding {
namespace {

using harness::testing::config_of;
using harness::testing::run_async;

// A provider that only names its model.
class NamedModel final : public capabilities::provider::Provider {
public:
    explicit NamedModel(std::string model) : model_(std::move(model)) {}
    std::string_view model() const override { return model_; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    void set_session_id(std::string_view) override {}
    // Fails each request with an error value instead of a stream. Mounting needs only the model's
    // name, so a provider that cannot answer is enough here.
    async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> request(
        const std::vector<kernel::Message>&, const std::vector<kernel::ToolDef>&,
        const capabilities::provider::RequestOptions&) override {
        co_return capabilities::provider::ProviderError{std::nullopt, "not for requests", "", std::nullopt, false};
    }

private:
    std::string model_;
};

// Builds a small app that knows one plugin, `llm-injected`, and reads back which provider the
// mounted row put into the `llm` seam.
class LlmInjectedTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared. `make_app` reads `table` and `root`
    // comes from `app`, so these three lines must keep their order.
    std::shared_ptr<host_rows::ProviderTable> table = std::make_shared<host_rows::ProviderTable>();
    plexus::App app = make_app();
    plexus::Context root = app.root_context();

    plexus::App make_app() {
        plexus::PluginRegistry registry;
        plexus::plugin::register_plugin(registry, host_rows::llm_injected_row(table));
        return plexus::context::new_root_context(std::move(registry), {});
    }
    void SetUp() override {
        // Filled before a test mounts anything, so the operations registry is there for the
        // description that comes with a mounted row.
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, std::make_shared<plexus::OperationsRegistry>()));
    }
    // `id` names the row, which is what `unmount` takes later; `provider_id` names an entry in the
    // table. The two are independent, so one provider can be tried under two row ids.
    Result<void> mount(std::string id, const std::string& provider_id) {
        plexus::RowEntry entry{std::move(id), "llm-injected", config_of("provider_id = \"" + provider_id + "\""), false};
        return run_async(plexus::mount_rows(app, {entry}));
    }
    // Null when nothing fills the seam, which lets tests compare directly with a provider or with
    // `nullptr`.
    capabilities::provider::ProviderPtr llm() {
        auto filled = plexus::service::lookup<plexus::seams::Llm>(*app.core, plexus::kRootRealm);
        return filled ? filled->backend() : nullptr;
    }
    std::vector<std::string> descriptions() { return harness::operations::collect(root, harness::DescriptionKind::Knob); }
};

TEST_F(LlmInjectedTest, TheNamedProviderFillsLlmAndARemountWithAnotherIdSwitchesIt) {
    auto first = std::make_shared<NamedModel>("model-a");
    auto second = std::make_shared<NamedModel>("model-b");
    // The table hands out ids in registration order, counting from 0. The mounts below rely on
    // these exact names.
    EXPECT_EQ(table->register_provider(first), "gen-0");
    EXPECT_EQ(table->register_provider(second), "gen-1");

    ASSERT_TRUE(mount("llm", "gen-0"));
    EXPECT_EQ(llm(), first);
    ASSERT_EQ(descriptions().size(), 1u);
    EXPECT_EQ(descriptions()[0], host_rows::model_description("model-a"));
    // The line above compares with the function that builds the text; this one pins the opening
    // words literally, so a change to the wording is noticed.
    EXPECT_EQ(descriptions()[0].rfind("MODEL — this conversation runs `model-a`. The person switches it with `/model`", 0), 0u);

    // The row has to go before the other provider can come in, because a second one in the same
    // realm is refused. Unmounting empties the seam.
    app.unmount("llm");
    EXPECT_EQ(llm(), nullptr);
    ASSERT_TRUE(mount("llm", "gen-1"));
    EXPECT_EQ(llm(), second);
    // Exactly one description, for `model-b`: the one for `model-a` left together with its row.
    EXPECT_EQ(descriptions(), std::vector<std::string>{host_rows::model_description("model-b")});
}

TEST_F(LlmInjectedTest, AnUnknownIdOrASecondProviderInTheRealmFailsTheMount) {
    table->register_provider(std::make_shared<NamedModel>("model-a"));
    // Only `gen-0` exists in this table.
    auto unknown = mount("llm", "gen-7");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().to_string().find("no provider registered as `gen-7`"), std::string::npos)
        << unknown.error().to_string();
    EXPECT_EQ(llm(), nullptr);

    // Reuses the row id `llm`, so the failed mount above left neither the id nor the seam taken.
    ASSERT_TRUE(mount("llm", "gen-0"));
    // A new row id with the same valid provider still fails: the clash is over the `llm` seam, not
    // over the id or the provider.
    auto second = mount("llm-again", "gen-0");
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().to_string().find("llm"), std::string::npos) << second.error().to_string();

    // Written out by hand because the `mount` helper puts a `provider_id` into each configuration.
    plexus::RowEntry bare{"llm-bare", "llm-injected", config_of(""), false};
    auto missing = run_async(plexus::mount_rows(app, {bare}));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("bad config: "), std::string::npos) << missing.error().to_string();
    EXPECT_NE(missing.error().to_string().find("provider_id"), std::string::npos) << missing.error().to_string();
}

}  // namespace
}  // namespace quorvel::coding
