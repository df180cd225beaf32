// The session health probe.
#include "coding/runtime/session_health_probe.hpp"

#include "capabilities/session/open_session.hpp"

namespace quorvel::coding::runtime {

// Opens the session for real and keeps just the failure text; the opened session lives in a local,
// so returning releases it before the caller sees the answer.
std::optional<std::string> native_session_health_probe(const std::filesystem::path& store_dir,
                                                       std::string_view session_id) {
    auto opened = capabilities::session::open_session(store_dir, session_id);
    if (!opened) return opened.error().to_string();
    return std::nullopt;
}

}  // namespace quorvel::coding::runtime
