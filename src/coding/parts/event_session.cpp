// Taking a session's lease in the working directory's store, or taking over a handed one.
#include "coding/parts/event_session.hpp"

namespace quorvel::coding::parts {

namespace session = capabilities::session;

// Returns a store together with a lease on the session `id`, either checked and taken over from
// the caller or newly acquired.
Result<OpenedEventSession> open_event_session(const std::filesystem::path& working_dir,
                                              const config::ProductDirs& dirs, std::string_view id,
                                              const std::optional<HandedSession>& handed) {
    // The ids must match; a handed lease for another session is ignored and a new one is acquired
    // below.
    if (handed && handed->event_session && handed->event_session->id == id) {
        std::shared_ptr<const SessionStore> store = handed->store ? handed->store : session_store_for(working_dir, dirs);
        // A failed check ends the call with its error.
        QV_TRY(session::check_lease(store->dir, *handed->event_session));
        return OpenedEventSession{std::move(store), handed->event_session};
    }
    std::shared_ptr<const SessionStore> store = session_store_for(working_dir, dirs);
    EventSession lease = QV_TRY(session::acquire_lease(store->dir, id));
    return OpenedEventSession{std::move(store), std::move(lease)};
}

}  // namespace quorvel::coding::parts
