// Session upkeep around a rebuild: relisting a resumed session, writing a deferred session's
// files, and deleting the session a failed rebuild created.
#include "coding/runtime/session_upkeep.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../../base/temp_dir.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "coding/parts/new_session_records.hpp"
#include "coding/parts/relist_session.hpp"
#include "support/captured_log.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fs = std::filesystem;
namespace session = capabilities::session;

constexpr std::string_view kUpkeepId = "12121212-1212-4212-8212-121212121212";

// Starts from an ordinary new-session record and changes just the owner and the origin, the two
// fields the cases below turn on.
session::SessionMeta upkeep_meta(session::SessionOrigin origin, session::StorageOwner owner) {
    session::SessionMeta meta = parts::new_session_record(kUpkeepId, "/work", 1000);
    meta.owner = owner;
    meta.origin = origin;
    return meta;
}

// Parts bound to `kUpkeepId` in `dir` under a fresh lease.
parts::RuntimeParts upkeep_parts(const fs::path& dir) {
    parts::RuntimeParts bound;
    auto store = std::make_shared<parts::SessionStore>();
    store->dir = dir;
    bound.session.session_store = store;
    bound.session.session_id = std::string(kUpkeepId);
    auto lease = session::acquire_lease(dir, kUpkeepId);
    // An `EXPECT`, since googletest's `ASSERT` macros return without a value and cannot be used in
    // a function that returns one. If the lease fails, the parts come back without an event
    // session.
    EXPECT_TRUE(lease);
    if (lease) bound.session.event_session = *lease;
    return bound;
}

// Gives the file's raw text, so a test can tell an untouched file from one rewritten with equal
// content. A file that cannot be opened gives an empty string.
std::string upkeep_file_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only a delegated session with a native owner changes, to manual. A legacy-owned one keeps its
// origin and is logged, as it stays out of the pickers; the others are left alone without a word.
TEST(SessionUpkeep, ResumingRelistsOnlyDelegatedNativeSessions) {
    using Origin = session::SessionOrigin;
    using Owner = session::StorageOwner;
    struct Case {
        const char* name;
        std::optional<Origin> stored;  // none: the session has no metadata
        Owner owner;
        Origin expected;
        bool warned;
    };
    const Case cases[] = {
        {"manual", Origin::Manual, Owner::Native, Origin::Manual, false},
        {"scheduled", Origin::Scheduled, Owner::Native, Origin::Scheduled, false},
        {"delegated", Origin::Delegated, Owner::Native, Origin::Manual, false},
        {"delegated, legacy-owned", Origin::Delegated, Owner::Legacy, Origin::Delegated, true},
        {"no metadata", std::nullopt, Owner::Native, Origin::Manual, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir root;
        const fs::path dir = root / "store";
        parts::RuntimeParts bound = upkeep_parts(dir);
        if (c.stored) ASSERT_TRUE(session::write_meta(dir, upkeep_meta(*c.stored, c.owner)));
        const fs::path meta_file = *session::meta_path(dir, kUpkeepId);
        // Read before the relisting, as the comparison at the end needs the old bytes.
        const std::string before = c.stored ? upkeep_file_text(meta_file) : "";

        // Has to exist before the call below, or the warning would be written with nothing there
        // to capture it.
        quorvel::testing::CapturedLog log("quorvel_coding::parts", "relist-log-");
        parts::relist_resumed_session(bound);
        const auto warnings = log.lines_with("a resumed session is still left out of the pickers");
        EXPECT_EQ(warnings.size(), c.warned ? 1U : 0U);
        if (c.warned) EXPECT_NE(warnings.front().find(std::string(kUpkeepId)), std::string::npos);

        if (!c.stored) {
            EXPECT_FALSE(fs::exists(meta_file)) << "nothing is written for a session without metadata";
            continue;
        }
        auto meta = session::read_meta(dir, kUpkeepId);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->origin, c.expected);
        // Stricter than comparing the origin: where nothing had to change, the file must be the
        // same byte for byte.
        if (c.expected == *c.stored) EXPECT_EQ(upkeep_file_text(meta_file), before) << "left as it was";
    }
}

// A deferred session waits in `pending_session` until `event_session` writes it. The pending
// record is used up by the attempt, whether it succeeds or not, so a failure is reported by one
// call and later calls do not repeat it.
TEST(SessionUpkeep, AFailedCreationIsReportedOnceAndNeverTriedAgain) {
    testing_support::TempDir root;
    const fs::path dir = root / "store";
    parts::RuntimeParts bound = upkeep_parts(dir);
    // A record the store refuses to create a session from: its owner is not confirmed.
    bound.session.pending_session = parts::PendingSession{
        upkeep_meta(session::SessionOrigin::Manual, session::StorageOwner::Unconfirmed),
        parts::new_session_stamp(kUpkeepId)};
    auto failed = event_session(bound);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(bound.session.pending_session);
    // Success here means that nothing is pending, not that the session is on disk; the next line
    // shows there is still no index.
    EXPECT_TRUE(event_session(bound)) << "nothing left to create";
    EXPECT_FALSE(session::has_index(dir, kUpkeepId));

    // The same parts and lease with an acceptable owner: the earlier failure must not stand in the
    // way of a later creation.
    bound.session.pending_session = parts::PendingSession{
        upkeep_meta(session::SessionOrigin::Manual, session::StorageOwner::Native), parts::new_session_stamp(kUpkeepId)};
    ASSERT_TRUE(event_session(bound));
    EXPECT_TRUE(session::has_index(dir, kUpkeepId));
    EXPECT_FALSE(bound.session.pending_session);
}

// A reload or a rebind keeps the session it is bound to, so its files must survive a failed
// rebuild. The other two kinds made a new one that nobody will use.
TEST(SessionUpkeep, OnlyANewSessionOrDirectoryDiscardsTheSessionItBound) {
    struct Case {
        RebuildKind kind;
        bool deleted;
    };
    const Case cases[] = {{RebuildKind::Reload, false},
                          {RebuildKind::NewSession, true},
                          {RebuildKind::Rebind, false},
                          {RebuildKind::ChangeDirectory, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        testing_support::TempDir root;
        const fs::path dir = root / "store";
        parts::RuntimeParts bound = upkeep_parts(dir);
        // Writes real session files first; otherwise the index would be missing in every case and
        // the check below would prove nothing.
        ASSERT_TRUE(session::create_event_session(
            dir, *bound.session.event_session, parts::new_session_stamp(kUpkeepId),
            upkeep_meta(session::SessionOrigin::Manual, session::StorageOwner::Native)));
        // No message comes back whether the session was deleted or kept, so the index is what
        // tells the two apart.
        EXPECT_EQ(discard_uncommitted_session(c.kind, bound), std::nullopt);
        EXPECT_EQ(session::has_index(dir, kUpkeepId), !c.deleted);
    }

    // A folder in the log's place makes the deletion refuse: the person is told which session stayed.
    testing_support::TempDir root;
    const fs::path dir = root / "store";
    parts::RuntimeParts bound = upkeep_parts(dir);
    // Puts a directory where the event log's file would be, which makes the deletion fail without
    // touching permissions.
    fs::create_directories(dir / (std::string(kUpkeepId) + ".events"));
    auto message = discard_uncommitted_session(RebuildKind::NewSession, bound);
    ASSERT_TRUE(message);
    // Finding the text at position 0 makes this a prefix check. The cause after the colon is left
    // open.
    EXPECT_EQ(message->rfind("failed to discard uncommitted session " + std::string(kUpkeepId) + ": ", 0), 0U)
        << *message;
    // Default parts carry no session, so even a kind that deletes returns without a message.
    EXPECT_EQ(discard_uncommitted_session(RebuildKind::NewSession, parts::RuntimeParts{}), std::nullopt)
        << "nothing bound, nothing to discard";
}

}  // namespace
}  // namespace quorvel::coding::runtime
