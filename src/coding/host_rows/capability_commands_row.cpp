// `capability-commands`: the background-completion guidance, then the runtime's own commands.
#include "coding/host_rows/capability_commands_row.hpp"

#include <utility>
#include <vector>

#include "coding/host_rows/goal_command.hpp"
#include "coding/host_rows/loop_command.hpp"
#include "coding/host_rows/queue_policy_commands.hpp"
#include "coding/host_rows/worktree_command.hpp"
#include "harness/commands.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/prompts.hpp"

namespace quorvel::coding::host_rows {

namespace capability_commands_detail {

// In this order. A tree with no runtime behind it has nothing for them to reach.
std::vector<harness::CommandHandle> runtime_commands(const CapabilityCommandsBinding& binding) {
    if (!binding.host) return {};
    return {goal_command(binding.host), loop_command(binding.host), queue_command(binding.host),
            policy_command(binding.host), worktree_command(binding.working_dir, binding.host)};
}

// The guidance and its description go in before the commands and do not depend on the host: with a
// null host the loop below has nothing to register and the mount still succeeds.
plexus::Async<Result<void>> mount(plexus::Context ctx, CapabilityCommandsBinding binding) {
    harness::system_prompt::add_fragment(ctx, "background-completion-policy", 52,
                                         std::string(kBackgroundCompletionPolicy));
    harness::operations::describe(ctx, "background-completion", 42, kBackgroundCompletionDescription);
    for (harness::CommandHandle& command : runtime_commands(binding)) {
        // The first refused command ends the mount with its error. If the second is refused, the
        // first is already registered, the remaining three are not tried, and nothing here takes
        // the guidance or the first command back.
        if (auto registered = harness::commands::register_command(ctx, std::move(command)); !registered)
            co_return std::move(registered).error();
    }
    co_return ok();
}

}  // namespace capability_commands_detail

std::shared_ptr<plexus::Plugin> capability_commands_row(CapabilityCommandsBinding binding) {
    return harness::policy::make_row(
        {"capability-commands", "goal, loop, the local-context queue, the policy intervention and `worktree`, as commands",
         {}, {"commands"}, {}},
        [binding = std::move(binding)](plexus::Context ctx, const plexus::RowConfig&) {
            // The row keeps its own binding and hands each mount a copy. `mount` is a coroutine
            // taking it by value, so the copy lives in the coroutine's frame and does not depend
            // on this lambda.
            return capability_commands_detail::mount(std::move(ctx), binding);
        });
}

}  // namespace quorvel::coding::host_rows
