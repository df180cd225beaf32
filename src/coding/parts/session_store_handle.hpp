// The session store a runtime works in (the project's sessions folder under the user data
// directory), the lease holder on one of its sessions, and the binding the session tools use.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "capabilities/search/turn_ranker.hpp"
#include "capabilities/session/locks.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::coding::parts {

struct SessionStore {
    std::filesystem::path dir;  // the project's bucket under `<user data>/sessions`
    std::filesystem::path working_dir;
    config::ProductDirs product_dirs;
};

// Nothing is created on disk.
std::shared_ptr<const SessionStore> session_store_for(const std::filesystem::path& working_dir,
                                                      const config::ProductDirs& dirs);

// The runtime's exclusive hold on its session; releasing the last copy frees the session.
using EventSession = std::shared_ptr<capabilities::session::SessionLease>;

// A session the caller already holds open, handed on when a runtime is rebuilt for it.
struct HandedSession {
    std::shared_ptr<const SessionStore> store;  // may be null: the working directory's store is used
    EventSession event_session;
};

// What `recall` and `list_sessions` are built over.
struct SessionStoreBinding {
    std::filesystem::path store_dir;
    std::shared_ptr<const capabilities::search::TurnRanker> ranker;
};

SessionStoreBinding session_store_binding(const std::filesystem::path& store_dir);

}  // namespace quorvel::coding::parts
