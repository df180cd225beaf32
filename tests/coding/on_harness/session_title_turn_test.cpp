// A turn of the mounted coding tree names its session from the first prompt, with naming by a
// model off and on (no side-call model is mounted here, so the model titler falls back too).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "config/config.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/scripted.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::on_harness::test {
namespace session_title_turn_test {

namespace fs = std::filesystem;
namespace ev = kernel::session::ev;
using namespace std::chrono_literals;

// The titles the agent's session logged once there is one, or after 10 s.
std::vector<ev::Titled> titles_of(const harness::Session& session) {
    // A steady clock keeps the wait at 10 s even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<ev::Titled> found;
    // The log is read at least once before the deadline is looked at. The loop ends on the first
    // pass that finds a title, so a title logged after that pass is not in the result.
    do {
        found.clear();
        for (const harness::LogRecord& r : harness::session::log_events(session))
            if (const auto* t = std::get_if<ev::Titled>(&r.event)) found.push_back(*t);
        if (!found.empty()) break;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    // Empty after a time-out, which the caller's check for exactly one title turns into a failure.
    return found;
}

TEST(CodingTreeSessionTitle, TheFirstPromptNamesTheSession) {
    // expected_row is the plugin that should stand behind the session-title-first-prompt entry,
    // whose id is the same in both cases.
    struct Case {
        const char* name;
        bool naming;
        std::string expected_row;
    };
    const std::vector<Case> cases = {
        {"naming by a model off", false, "session-title-first-prompt"},
        {"naming by a model on", true, "session-title-model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own scratch directory, repository, tree and provider, so no session
        // or title carries over from the case before.
        quorvel::testing::ScratchDir scratch;
        TreeInputs in;
        in.working_dir = scratch / "repo";
        quorvel::testing::init_git_repo(in.working_dir);
        in.home = scratch / "home";
        in.catalogue = builtin_catalogue();
        in.host_layer = builtin_host_layer();
        auto file = std::make_shared<config::Config>();
        file->ui.ai_session_naming = c.naming;
        in.config_file = file;
        // The script holds a single text reply, enough for the one turn that is run below.
        auto provider = std::make_shared<harness::testing::ScriptedProvider>(
            std::vector<harness::testing::Script>{harness::testing::text_reply("looking")});
        in.provider = provider;

        auto app = resolve_tree(in);
        ASSERT_TRUE(app) << app.error().message();
        EXPECT_EQ(find_entry(*app, "session-title-first-prompt")->plugin, c.expected_row);
        async::Runtime rt{async::RuntimeOptions{2}};
        auto mounted = rt.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app)));
        ASSERT_TRUE(mounted) << mounted.error().message();
        const plexus::Context root = app->root_context();
        auto driver = plexus::service::lookup<harness::seams::AgentLoop>(*app->core, plexus::kRootRealm);
        auto agents = harness::service::lookup_agents(*app->core, plexus::kRootRealm);
        ASSERT_TRUE(driver && agents);
        auto agent = rt.block_on(harness::agent::create(harness::agent::spec_from_session_defaults(root), agents, root));
        ASSERT_TRUE(agent) << agent.error().message();
        // The prompt is queued on the agent first; run_turn then takes the turn that answers it.
        harness::agent::send(**agent, "Why does the nightly build fail on arm64 since Tuesday?");
        rt.block_on(driver->run_turn(*agent));

        // The title need not be in the log when run_turn returns, hence the polling. It happens
        // before unmount_all, while the tree is still mounted.
        const std::vector<ev::Titled> titles = titles_of(*(*agent)->session());
        ASSERT_EQ(titles.size(), 1u);
        // The prompt has ten words and the title keeps the first eight, 40 characters in all,
        // dropping "since Tuesday?". Both cases expect the same text, because the model titler
        // falls back to the prompt.
        EXPECT_EQ(titles[0].title, "Why does the nightly build fail on arm64");
        EXPECT_FALSE(titles[0].user_set);
        app->unmount_all();
    }
}

}  // namespace session_title_turn_test
}  // namespace quorvel::coding::on_harness::test
