// The runtime's notice slot: the latest notice a row posted, under its own lock, each replacing the last.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "capabilities/session/turn_notice.hpp"

namespace quorvel::coding::session_store {

class NoticeSlot {
public:
    void post(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::optional<std::string> current() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::optional<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, std::nullopt);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

// What a session's persistence rows leave for the runtime to publish at the next turn end.
struct SessionWriteSlots {
    NoticeSlot title;    // a new session title
    NoticeSlot warning;  // a notice for the person
    NoticeSlot failure;  // a write of the session's events that could not be proven
    // A turn whose working tree could not be captured.
    NoticeSlot capture;
    // A compaction whose snapshot could not be saved; the saved state is intact.
    NoticeSlot compaction_notice;
    // A snapshot commit whose rollback was incomplete: what is stored is uncertain.
    NoticeSlot persistence_error;
    // What the per-turn checkpoint hook could not keep (a prompt, a capture, a rewind point).
    capabilities::session::TurnNoticeSlot checkpoint = capabilities::session::new_turn_notice_slot();
};

}  // namespace quorvel::coding::session_store
