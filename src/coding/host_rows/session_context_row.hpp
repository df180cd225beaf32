// The `session-context` row: the session context block (working directory, shell, project
// instructions, the git state at session start) in the system prompt, and the runtime's loaded
// context in the `loaded-context` seam.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/session/context_block.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

namespace seams {
struct LoadedContext {
    static constexpr std::string_view name = "loaded-context";
    using Service = capabilities::session::context::SessionContext;
};
}  // namespace seams

struct SessionContextBinding {
    std::shared_ptr<capabilities::session::context::SessionContext> context;  // required
    // The block saved when this session started; a resumed session shows that block's git state.
    std::optional<std::string> saved_block;
};

std::shared_ptr<plexus::Plugin> session_context_row(std::shared_ptr<const SessionContextBinding> binding);

}  // namespace quorvel::coding::host_rows
