// The session context row: renders the block once per mount, then fills the seam and the fragment.
#include "coding/host_rows/session_context_row.hpp"

#include <utility>

#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::host_rows {

namespace session_context_detail {

// Renders the session context into text once, then hands the context to its seam and the text to
// the system prompt. A binding without a context ends the mount before anything is rendered. The
// fragment is added only after the seam was filled, so a refused fill leaves no fragment behind.
// The block is fixed at mount and doesn't follow later changes to the context.
plexus::Async<Result<void>> mount(plexus::Context ctx, std::shared_ptr<const SessionContextBinding> binding) {
    if (!binding->context) co_return Error(ErrorKind::invalid_input, "session-context: no loaded context was handed over");
    auto rendering = capabilities::session::context::render_session_context(*binding->context, binding->saved_block);
    std::string block = co_await std::move(rendering);
    auto filled = plexus::service::fill<seams::LoadedContext>(ctx, binding->context);
    if (!filled) co_return std::move(filled).error();
    harness::system_prompt::add_fragment(ctx, "project-instructions", 1, std::move(block));
    co_return ok();
}

}  // namespace session_context_detail

std::shared_ptr<plexus::Plugin> session_context_row(std::shared_ptr<const SessionContextBinding> binding) {
    // A null binding becomes an empty one, so that mount can dereference it and report the absent
    // context as an error.
    if (!binding) binding = std::make_shared<const SessionContextBinding>();
    return harness::policy::make_row(
        {"session-context", "environment, project instructions and a session-start git snapshot, in the system prompt",
         {"system-prompt"}, {}, {"loaded-context"}},
        [binding = std::move(binding)](plexus::Context ctx, const plexus::RowConfig&) {
            return session_context_detail::mount(std::move(ctx), binding);
        });
}

}  // namespace quorvel::coding::host_rows
