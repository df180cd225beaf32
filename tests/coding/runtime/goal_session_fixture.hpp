// A native stored session on disk that a scripted runtime binds, so that its goal checkpoint is
// written and read back as a resumed start would.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../../base/temp_dir.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/locks.hpp"
#include "coding/parts/new_session_records.hpp"
#include "coding/runtime/goal_checkpoint.hpp"
#include "coding/runtime/goal_progress_json.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime::goal_session_fixture {

// Builds a session directory under a temporary root, takes its lease and creates the event session
// there, all in the constructor, so the other methods can rely on a session that already exists.
// place() and saved() pass a GoalProgress through the encoded file at controller(), and bind()
// points a RuntimeState at the same directory, id, lease and working directory. These values must
// agree across session record, checkpoint and runtime, which is why they come from shared
// constants and members.
inline constexpr std::string_view kSessionId = "46464646-4646-4464-8464-464646464646";
inline constexpr std::string_view kWorkingDir = "/work/recheck-project";

struct BoundSession {
    BoundSession() {
        dir = root / "sessions";
        std::filesystem::create_directories(dir);
        auto held = capabilities::session::acquire_lease(dir, id);
        EXPECT_TRUE(held);
        lease = *held;
        auto meta = parts::new_session_record(id, std::string(kWorkingDir), 1000);
        meta.owner = capabilities::session::StorageOwner::Native;
        EXPECT_TRUE(capabilities::session::create_event_session(dir, *lease, parts::new_session_stamp(id), meta));
    }

    std::filesystem::path controller() const { return dir / (id + ".controller"); }

    // Writes a checkpoint of `progress` that matches the session's log as it is now.
    void place(GoalProgress progress, std::int64_t saved_at_ms) const {
        GoalCheckpoint checkpoint;
        checkpoint.saved_at_ms = saved_at_ms;
        checkpoint.session_id = id;
        checkpoint.working_dir = std::string(kWorkingDir);
        // The marker is taken from the log at this moment, so events appended later are not
        // covered by it; append first, then call place().
        checkpoint.marker = goal_checkpoint::log_marker(dir, id).value();
        checkpoint.progress = std::move(progress);
        testing_support::write_plain(controller(), goal_json::encode_checkpoint(checkpoint).value());
    }

    // The progress the checkpoint holds now.
    GoalProgress saved() const {
        return goal_json::decode_checkpoint(testing_support::read_file(controller())).value().progress;
    }

    void bind(RuntimeState& state) const {
        auto store = std::make_shared<parts::SessionStore>();
        store->dir = dir;
        store->working_dir = std::string(kWorkingDir);
        state.parts->session.session_store = store;
        state.parts->session.session_id = id;
        // The lease is shared, not handed over: fixture and runtime co-own it, so it stays alive
        // until both have let go.
        state.parts->session.event_session = lease;
        state.config.settings.working_dir = std::string(kWorkingDir);
    }

    std::string id{kSessionId};
    testing_support::TempDir root;
    std::filesystem::path dir;
    // Declared after root, so this reference is dropped before the temporary directory's
    // destructor runs.
    std::shared_ptr<capabilities::session::SessionLease> lease;
};

}  // namespace quorvel::coding::runtime::goal_session_fixture
