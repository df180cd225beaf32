// The `task-specifications` row's mount: the `/spec` command and the model's note about pins.
#include "harness/plugins/task_specs_row.hpp"

#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"

namespace quorvel::harness::task_specs {

namespace task_specs_row_detail {

// Makes the task specification feature available when its row is mounted: `mount` registers the
// command that `make_spec_command` builds, then describes the feature with the text below. The
// plugin returned at the end only wraps `mount`, and the row takes no settings of its own.
constexpr std::string_view kSelfDescription =
    "TASK SPECIFICATIONS — the user can select original messages with TUI /spec or WebUI message pin actions "
    "beside Copy (attachment menu manages the full list), then pin or unpin them. Fixed specifications remain "
    "verbatim through compaction. Later user corrections still take precedence. Only the user can change these "
    "selections; missing or corrupted specifications stop model requests.";

plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig&) {
    // Registration comes first and its error ends the mount, so a feature whose command could not
    // be registered is never described.
    if (auto registered = commands::register_command(ctx, make_spec_command()); !registered)
        co_return std::move(registered).error();
    operations::describe(ctx, "task-specifications", 55, kSelfDescription);
    co_return ok();
}

}  // namespace task_specs_row_detail

std::shared_ptr<plexus::Plugin> task_specifications_row() {
    return policy::make_row({"task-specifications", "", {}, {}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return task_specs_row_detail::mount(std::move(ctx), config);
                            });
}

}  // namespace quorvel::harness::task_specs
