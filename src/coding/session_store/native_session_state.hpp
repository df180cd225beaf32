// The runtime's native session as the compaction checkpoint row binds it: where the session is
// stored, its lease, the notice slots the runtime shows and the workspace capture slot.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "coding/parts/session_store_handle.hpp"
#include "coding/session_store/notice_slot.hpp"
#include "coding/session_store/workspace_capture.hpp"

namespace quorvel::coding::session_store {

struct NativeSessionState {
    std::filesystem::path store_dir;
    std::string session_id;
    parts::EventSession lease;  // null: the snapshot is saved without one
    std::shared_ptr<SessionWriteSlots> slots = std::make_shared<SessionWriteSlots>();
    std::shared_ptr<WorkspaceCaptureSlot> capture = std::make_shared<WorkspaceCaptureSlot>();
};

}  // namespace quorvel::coding::session_store
