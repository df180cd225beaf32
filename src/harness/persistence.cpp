// The session-persistence service's defaults.
#include "harness/persistence.hpp"

namespace quorvel::plexus {

async::Task<Result<std::optional<kernel::session::SessionHeader>>> SessionPersistence::read_header(std::string) {
    co_return std::optional<kernel::session::SessionHeader>();
}

async::Task<Result<std::vector<std::string>>> SessionPersistence::list_sessions() {
    co_return std::vector<std::string>();
}

}  // namespace quorvel::plexus
