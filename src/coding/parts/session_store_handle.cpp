// The session store of a working directory and the session tools' binding.
#include "coding/parts/session_store_handle.hpp"

#include "capabilities/session/paths.hpp"

namespace quorvel::coding::parts {

std::shared_ptr<const SessionStore> session_store_for(const std::filesystem::path& working_dir,
                                                      const config::ProductDirs& dirs) {
    return std::make_shared<const SessionStore>(
        SessionStore{capabilities::session::project_sessions_dir(dirs, working_dir), working_dir, dirs});
}

SessionStoreBinding session_store_binding(const std::filesystem::path& store_dir) {
    return SessionStoreBinding{store_dir, std::make_shared<capabilities::search::KeywordTurnRanker>()};
}

}  // namespace quorvel::coding::parts
