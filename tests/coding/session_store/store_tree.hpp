// A harness over the scripted model with the session-store and session-native rows on a real
// session store in a scratch folder, and a runtime session opened in it under a lease.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta_store.hpp"
#include "coding/session_store/session_native_row.hpp"
#include "coding/session_store/session_store_row.hpp"
#include "harness/agent.hpp"
#include "harness/fixture.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/prompts.hpp"
#include "harness/scripted.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::session_store::store_testing {

namespace cs = capabilities::session;
using harness::testing::Script;

// Writes native sessions straight into a store folder and builds a harness tree that can run
// agents over the same folder. native_meta supplies the metadata for make_session, which leases
// the session, creates it, appends its events and hands the lease back. A StoreTree fills the
// services of its root context on construction; start() adds the scripted model and the turn
// driver and has to run before send(), which uses that driver. Rows are mounted on the same root,
// and written_records picks out of an agent's log what a stored log should hold.
inline cs::SessionMeta native_meta(const std::string& id, std::string name, std::optional<std::string> parent = {}) {
    cs::SessionMeta meta;
    meta.v = cs::kMetaVersion;
    meta.id = id;
    meta.name = std::move(name);
    meta.owner = cs::StorageOwner::Native;
    meta.working_dir = "/work/project";
    meta.created_at = 1000;
    meta.updated_at = 1000;
    meta.format_version = cs::kNativeFormatVersion;
    meta.parent = std::move(parent);
    return meta;
}

// Creates a native session with `events` and returns the lease it was written under.
inline parts::EventSession make_session(const std::filesystem::path& dir, const std::string& name,
                                        const std::vector<cs::EventRecord>& events = {},
                                        std::optional<std::string> parent = {},
                                        std::optional<cs::ForkInfo> fork = {}) {
    std::filesystem::create_directories(dir);
    // The two records carry different ids: the metadata uses the storage id derived here, while
    // the header keeps the name as given.
    const std::string id = cs::storage_id(name);
    auto lease = cs::acquire_lease(dir, id);
    EXPECT_TRUE(lease) << (lease ? "" : lease.error().to_string());
    // ASSERT cannot be used in a function that returns a value, so a failed lease needs this
    // explicit return, and the caller gets null.
    if (!lease) return nullptr;
    kernel::session::SessionHeader header;
    header.id = name;
    // Time and folder repeat the values in native_meta so that header and metadata agree.
    header.created_at = 1000;
    header.cwd = "/work/project";
    header.parent = parent;
    cs::SessionMeta meta = native_meta(id, "session " + id, parent);
    // Fork details go into the metadata alone, whereas the parent is in both records.
    meta.fork_info = std::move(fork);
    auto created = cs::create_event_session(dir, **lease, header, meta);
    EXPECT_TRUE(created) << (created ? "" : created.error().to_string());
    // Creation has to come before the append, and both run under the same lease. Without events
    // the session stays as create_event_session left it.
    if (!events.empty()) {
        auto appended = cs::append_events(dir, **lease, events);
        EXPECT_TRUE(appended) << (appended ? "" : appended.error().to_string());
    }
    return *lease;
}

// One harness tree; several may be built over the same store one after another.
class StoreTree {
public:
    // Declared first and so destroyed last: the runtime outlives the other members of the tree.
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    // core and root are both taken from app, so app must stay declared above them.
    plexus::PlexusCore& core = *app.core;
    plexus::Context root = app.root_context();
    std::shared_ptr<harness::AgentRegistry> agents = std::make_shared<harness::AgentRegistry>();
    std::shared_ptr<harness::Toolbox> toolbox = std::make_shared<harness::Toolbox>(
        std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<plexus::OperationsRegistry> operations = std::make_shared<plexus::OperationsRegistry>();
    // Null until start() has run, as is the driver.
    std::shared_ptr<harness::testing::ScriptedProvider> provider;
    std::shared_ptr<harness::TurnDriver> driver;

    StoreTree() {
        // The checks are EXPECT because ASSERT cannot be used in a constructor; a failed fill
        // marks the test as failed but construction goes on.
        EXPECT_TRUE(plexus::service::fill<harness::seams::Agents>(root, agents));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, operations));
        auto prompts = harness::seams::new_prompt_registry();
        harness::seams::set_prompt_fragment(*prompts, "persona", 1, "You are the test agent.");
        EXPECT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
        EXPECT_TRUE(harness::seams::toolbox_insert(*toolbox, "test", harness::testing::echo_tool("echo")));
    }

    void start(std::vector<Script> scripts) {
        provider = std::make_shared<harness::testing::ScriptedProvider>(std::move(scripts));
        // A failing ASSERT leaves start() but not the calling test, and driver then stays null.
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(provider)));
        harness::LoopRow row;
        row.working_dir = "/work/project";
        driver = harness::agent_loop::build_driver(root, row);
    }

    // Blocks the calling thread until the mount has finished, so the row's result is known when
    // this returns.
    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row) {
        return rt.block_on(row->mount(root, plexus::RowConfig{}));
    }

    // Null when the lookup yields null or a persistence of another type, so check it before use.
    std::shared_ptr<StorePersistence> store() const {
        return std::dynamic_pointer_cast<StorePersistence>(
            harness::service::lookup_session_persistence(core, root.realm()));
    }

    // The tree's own agent, as the session defaults make it.
    Result<harness::AgentRef> make_main() {
        return rt.block_on(harness::agent::create(harness::agent::spec_from_session_defaults(root), agents, root));
    }

    Result<harness::AgentRef> make_member(std::string name, std::string parent,
                                          std::optional<std::filesystem::path> working_dir = {}) {
        harness::AgentSpec spec;
        spec.session_id = std::move(name);
        spec.parent_session_id = std::move(parent);
        spec.working_dir = std::move(working_dir);
        // Members ask for persistence explicitly, while make_main takes its spec from the session
        // defaults.
        spec.persist = true;
        return rt.block_on(harness::agent::create(std::move(spec), agents, root));
    }

    harness::TurnOutcome send(const harness::AgentRef& agent, std::string text) {
        // The text has to reach the agent first, because run_turn is given the agent and not the
        // text.
        harness::agent::send(*agent, std::move(text));
        return rt.block_on(driver->run_turn(agent));
    }
};

// The records of an agent's log that reach a stored log.
inline std::vector<cs::EventRecord> written_records(const harness::AgentRef& agent) {
    std::vector<cs::EventRecord> out;
    // Log order is kept, so the result can be compared with a stored log record by record.
    for (const harness::LogRecord& r : harness::session::log_events(*agent->session()))
        if (kernel::session::is_written_to_log(r.event)) out.push_back(r);
    return out;
}

}  // namespace quorvel::coding::session_store::store_testing
