// The session-persistence service's defaults.
#include "harness/persistence.hpp"

namespace quorvel::plexus {

async::Task<Result<std::optional<kernel::session::SessionHeader>>> SessionPersistence::read_header(std::string) {
    co_return std::optional<kernel::session::SessionHeader>();
}

}  // namespace quorvel::plexus
