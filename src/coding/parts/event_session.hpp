// Opening the store of the working directory and taking the lease on one of its sessions, or
// taking over a lease the caller already holds for that session.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "coding/parts/session_store_handle.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::coding::parts {

struct OpenedEventSession {
    std::shared_ptr<const SessionStore> store;
    EventSession event_session;
};

// A handed session of the same id is taken over when its lease belongs to the store (its own
// store, else the working directory's); otherwise the lease is taken afresh and fails at once
// with the store's in-use error while another runtime holds it.
Result<OpenedEventSession> open_event_session(const std::filesystem::path& working_dir,
                                              const config::ProductDirs& dirs, std::string_view id,
                                              const std::optional<HandedSession>& handed);

}  // namespace quorvel::coding::parts
