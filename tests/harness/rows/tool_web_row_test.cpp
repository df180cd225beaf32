// The `tool-web` row: what it mounts, how it picks the search back end, and nothing while offline.
#include "harness/plugins/tool_web_row.hpp"

#include <gtest/gtest.h>

#include "config/offline_state.hpp"
#include "harness/operations.hpp"
#include "../tool_rows_fixture.hpp"

namespace quorvel::harness {
namespace {

// Puts an operations registry that the test also holds into the root context, so descriptions
// added by a mount can be read back directly. Tools and prompt fragments are checked through the
// base fixture's helpers.
class ToolWebRowMount : public testing::ToolRowsFixture {
protected:
    std::shared_ptr<plexus::OperationsRegistry> operations_registry = std::make_shared<plexus::OperationsRegistry>();

    void SetUp() override {
        ToolRowsFixture::SetUp();
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, operations_registry));
    }
    // The offline state outlives a single test, so it is worked out again from an empty
    // environment. Otherwise a test that set QUORVEL_OFFLINE could affect the next one.
    void TearDown() override { config::offline_mode(nullptr, EnvSnapshot::from_map({})); }

    // An entry named "web" counts only if its text is held as a string. Nothing found gives
    // nullopt, which the offline test relies on.
    std::optional<std::string> web_description() const {
        for (const auto& d : *operations_registry->descriptions.read())
            if (d.name == "web")
                if (const auto* text = std::get_if<std::string>(&d.text)) return *text;
        return std::nullopt;
    }
};

TEST_F(ToolWebRowMount, RegistersTheFetchToolTheFragmentAndTheDescription) {
    // The value "0" means online; the variable being set is not enough to go offline.
    config::offline_mode(nullptr, EnvSnapshot::from_map({{"QUORVEL_OFFLINE", "0"}}));
    const auto row = tool_web::plugin();
    EXPECT_EQ(row->id(), "tool-web");
    EXPECT_EQ(mount_error(row, testing::config_of("provider = \"ddg\"")), "(mounted)");
    ASSERT_NE(tool("web_fetch"), nullptr);
    EXPECT_FALSE(tool("web_fetch")->is_read_only());
    EXPECT_EQ(fragment("tool-web"), std::string(tool_web::kFragment));
    EXPECT_EQ(fragment_order("tool-web"), 61);
    const auto description = web_description();
    ASSERT_TRUE(description);
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(description->rfind("WEB — `web_search` and `web_fetch` reach the public internet. The search backend is "
                                 "ddg; when nothing configured",
                                 0),
              0u)
        << *description;
}

TEST_F(ToolWebRowMount, OfflineMountsNothingAndStillSucceeds) {
    config::offline_mode(nullptr, EnvSnapshot::from_map({{"QUORVEL_OFFLINE", "1"}}));
    // The keyed form is used to show that having a key does not override offline mode.
    EXPECT_EQ(mount_error(tool_web::plugin(config::Secret("k"))), "(mounted)");
    EXPECT_EQ(tool("web_fetch"), nullptr);
    EXPECT_EQ(fragment("tool-web"), std::nullopt);
    EXPECT_EQ(web_description(), std::nullopt);
}

TEST_F(ToolWebRowMount, AMalformedRecordFailsTheMount) {
    config::offline_mode(nullptr, EnvSnapshot::from_map({}));
    // A number where the provider's name belongs is refused, and the check below shows that the
    // tool is not left mounted.
    EXPECT_EQ(mount_error(tool_web::plugin(), testing::config_of("provider = 5")).rfind("bad config: ", 0), 0u);
    EXPECT_EQ(tool("web_fetch"), nullptr);
}

TEST(ToolWebRow, TheKeyedInstanceAnswersToItsOwnIdAndTheBackEndChoiceFollowsItsOrder) {
    // Passing a key changes the row's id, so the two forms can be told apart.
    EXPECT_EQ(tool_web::plugin(config::Secret("host-key"))->id(), "tool-web-keyed");
    EXPECT_EQ(tool_web::plugin()->description(), "web search and fetch");

    struct Case {
        std::optional<std::string> configured;
        EnvSnapshot::Map env;
        std::string name;
        bool is_default;
    };
    // A configured name wins over the environment, which wins over the default "exa". A configured
    // name of only spaces counts as absent, yet " ddg " is kept with its spaces. A variable set to
    // an empty string still counts as a choice, so the name is empty and is_default is false.
    const std::vector<Case> cases = {
        {std::nullopt, {}, "exa", true},
        {"ddg", {{"QUORVEL_WEB_SEARCH_PROVIDER", "exa"}}, "ddg", false},
        {"  ", {{"QUORVEL_WEB_SEARCH_PROVIDER", "duckduckgo"}}, "duckduckgo", false},
        {" ddg ", {}, " ddg ", false},
        {std::nullopt, {{"QUORVEL_WEB_SEARCH_PROVIDER", ""}}, "", false},
    };
    for (const auto& c : cases) {
        const auto choice = tool_web::choose_web_provider(c.configured, EnvSnapshot::from_map(c.env));
        EXPECT_EQ(choice.name, c.name) << c.configured.value_or("(none)");
        EXPECT_EQ(choice.is_default, c.is_default) << c.configured.value_or("(none)");
    }
    // For the default, the text says so instead of giving the name as it did for "ddg" above.
    EXPECT_NE(tool_web::operations_text({"exa", true}).find("The search backend is the default;"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::harness
