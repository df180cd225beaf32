// Stored sessions under a sessions base folder, for the reference readers' tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/locks.hpp"
#include "kernel/anchored_summary.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::coding::session_reference::testing {

namespace ev = kernel::session::ev;
using kernel::session::EventRecord;

// Makes up session histories and writes them to disk as native event sessions, so that the
// reference tests read real files. A RecordList numbers its events in one running sequence, and
// SessionsBase::add stores such a list under the sessions folder of a temporary home, in the one
// bucket named here.
inline constexpr std::string_view kBucket = "0123456789abcdef";

// Records of whole turns, one user message and one answer each, numbered from seq 1.
class RecordList {
public:
    // Each turn adds four records under one turn number. A turn takes sequences 1 to 4, a summary
    // after it 5 and the next turn 6 to 9, numbers the tests rely on.
    RecordList& turn(std::string user, std::string answer) {
        const std::uint64_t t = ++turn_;
        records.push_back(EventRecord{ev::TurnStart{t}, ++seq_, 1});
        records.push_back(EventRecord{ev::UserMessage{t, std::move(user), {}}, ++seq_, 2});
        records.push_back(EventRecord{ev::AssistantMessage{t, 0, std::move(answer), "", {}, {}, {}}, ++seq_, 3});
        records.push_back(EventRecord{ev::TurnEnd{t, kernel::StopReason::Stopped, std::nullopt}, ++seq_, 4});
        return *this;
    }
    // A compaction over everything so far, its summary opened by the anchor marker.
    RecordList& summary(std::string text) {
        // Braced initialisers are evaluated left to right, so seq_ is read before ++seq_ changes
        // it: after one turn the compaction covers up to 4 and is itself 5. Parentheses would not
        // fix that order.
        records.push_back(EventRecord{ev::Compacted{turn_, seq_, std::string(kernel::compaction::kAnchorMarker) + text, 0},
                                      ++seq_, 5});
        return *this;
    }
    std::vector<EventRecord> records;

private:
    std::uint64_t turn_ = 0;
    std::uint64_t seq_ = 0;
};

// A product home whose sessions folder holds one project bucket.
struct SessionsBase {
    quorvel::testing_support::TempDir home;
    std::filesystem::path root() const { return home / "sessions"; }
    std::filesystem::path bucket() const { return root() / std::string(kBucket); }

    void add(const std::string& id, const std::vector<EventRecord>& records,
             capabilities::session::SessionOrigin origin = capabilities::session::SessionOrigin::Manual) {
        std::filesystem::create_directories(bucket());
        // The lease is passed to the creation call and held until add returns; a test can then
        // take it again to append events.
        auto lease = capabilities::session::acquire_lease(bucket(), id).value();
        kernel::session::SessionHeader header;
        header.id = id;
        header.created_at = 1;
        capabilities::session::SessionMeta meta;
        meta.v = 1;
        meta.id = id;
        meta.name = "title of " + id;
        meta.owner = capabilities::session::StorageOwner::Native;
        meta.working_dir = "/work/" + id;
        meta.created_at = 1;
        meta.updated_at = 1700000000000;
        meta.origin = origin;
        auto created = capabilities::session::create_event_session(bucket(), *lease, header, meta, records);
        // The text after << is built only when the check fails, so error() is not called on a
        // success.
        EXPECT_TRUE(created) << created.error().to_string();
    }
};

}  // namespace quorvel::coding::session_reference::testing
