// Workspace changes inside the runtime task: admission by generation and parts, then the blocking
// collection on the blocking pool while the runtime task waits for it.
#include "coding/runtime/workspace_changes_command.hpp"

#include <memory>

#include "base/async/runtime.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "coding/runtime/workspace_changes.hpp"

namespace quorvel::coding::runtime {

namespace workspace_changes_command_detail {

// The parts assembly opens no code rewind store yet, so snapshot mode answers that this session
// takes no workspace snapshots.
capabilities::session::RewindStoreHandle session_rewind_store(const parts::RuntimeParts&) { return nullptr; }

}  // namespace workspace_changes_command_detail

async::Task<void> answer_workspace_changes(RuntimeState& state, command::WorkspaceChanges& request) {
    if (request.generation != state.generation) {
        (void)request.reply.send(RuntimeError::busy());
        co_return;
    }
    if (!state.parts) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    auto sensitive = std::make_shared<capabilities::shell::sensitive_path::SensitivePaths>(
        state.config.settings.product_dirs);
    WorkspaceChangesQuery query;
    query.working_dir = state.config.settings.working_dir;
    query.git_mode = request.mode != 0;
    query.path = request.path;
    query.sensitive = sensitive.get();
    query.store = workspace_changes_command_detail::session_rewind_store(*state.parts);
    auto collect = [query = std::move(query), sensitive] { return collect_workspace_changes(query); };
    WorkspaceChangesAnswer answer = co_await async::spawn_blocking(std::move(collect));
    (void)request.reply.send(std::make_shared<const WorkspaceChangesAnswer>(std::move(answer)));
}

}  // namespace quorvel::coding::runtime
