// The `session-title` seam: a service that names a session, and the text rules titles share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "plexus/context.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness {
class Session;
}

namespace quorvel::plexus {

class SessionTitle {
public:
    virtual ~SessionTitle() = default;
    // Where titles come from, for self-description.
    virtual std::string describe() const = 0;
    // A title for the session, or none.
    virtual async::Task<std::optional<std::string>> title(std::shared_ptr<const harness::Session> session) = 0;
};

}  // namespace quorvel::plexus

namespace quorvel::harness {

namespace title {
// The quotes a title is stripped of: " ' ` “ ” 「 」 (single curly quotes are not among them).
bool is_quote(char32_t c);
}  // namespace title

namespace session_title {

// The text of the session's first user message, or none.
std::optional<std::string> first_prompt(const Session& session);

// The first non-blank line of `text`, stripped of quotes at both ends, cut to `max_words` words
// joined by single spaces; longer than `max_bytes` it keeps its first `max_bytes` / 4 characters.
// Trailing full stops, commas, colons, semicolons and exclamation marks (ASCII and full-width)
// go; question marks stay. None when nothing is left.
std::optional<std::string> clean_title(std::string_view text, std::uint64_t max_words, std::uint64_t max_bytes);

}  // namespace session_title

namespace service {

inline std::shared_ptr<plexus::SessionTitle> lookup_session_title(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::SessionTitleSeam>(core, realm);
}
Result<void> fill_session_title(const plexus::Context& ctx, std::shared_ptr<plexus::SessionTitle> titler);

}  // namespace service

}  // namespace quorvel::harness
