// The "this session" description: where the conversation's event log is and what its header says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness/operations.hpp"
#include "kernel/session/header.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness {

// The persistence row's files, as the notice reads them.
class SessionLogFiles {
public:
    virtual ~SessionLogFiles() = default;
    virtual std::filesystem::path event_log(std::string_view session_id) const = 0;
    // None when the header cannot be read.
    virtual std::optional<kernel::session::SessionHeader> read_header(std::string_view session_id) const = 0;
};

namespace operations {

// None when no session can be told apart, or when its agent is not persisted.
std::optional<std::string> session_notice(const plexus::Context& ctx, const SessionLogFiles& files);
// The provider a persistence row registers with `describe_with` (kind Session).
TextProvider session_notice_provider(std::shared_ptr<const SessionLogFiles> files);

}  // namespace operations

}  // namespace quorvel::harness
