// The tools host row: the catalogue build, the settings description and the catalogue slot.
#include "coding/host_rows/tools_host_row.hpp"

#include <utility>

#include "capabilities/shell/permission_rules.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/tool_catalog.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::host_rows {

namespace tools_host_detail {

// Builds the tree's tool catalogue, describes the permission settings behind it and lends the live
// toolbox to the runtime through a shared slot. The catalogue is built before the toolbox is taken
// from its seam, and a failure at either step leaves the slot untouched. A cleanup tied to the
// fiber later empties the slot, provided it still holds this mount's toolbox. The path helper here
// formats the two lists in the settings description.
std::string quoted_list(const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return "none";
    std::string out;
    for (const auto& path : paths) out += (out.empty() ? "`" : ", `") + path.string() + "`";
    return out;
}

plexus::Async<Result<void>> mount(plexus::Context ctx, plexus::RowConfig config,
                                  std::shared_ptr<const ToolsHostBinding> binding) {
    const auto& permissions = binding->permissions;
    auto built = harness::tool_catalog::build_catalog(ctx, config, permissions ? permissions->rules : nullptr);
    if (!built) co_return std::move(built).error();
    // Settings that found no files still get a description, with "none" in place of the list; only
    // a null binding member skips it.
    if (permissions)
        harness::operations::describe_owned(ctx, "permission-settings", 21,
                                            permission_settings_text(permissions->searched, permissions->files));
    // The slot is optional, and without it the toolbox needn't be looked up at all.
    if (!binding->catalog_slot) co_return ok();
    auto toolbox = plexus::service::require<plexus::seams::Tools>(ctx);
    if (!toolbox) co_return Error(toolbox.error().to_string());
    // The slot shares ownership of the toolbox, while the cleanup keeps only a weak pointer, so
    // waiting for the fiber's end doesn't hold the toolbox alive.
    std::shared_ptr<harness::Toolbox> mine = *toolbox;
    *binding->catalog_slot->write() = mine;
    // A newer tree may have taken the slot since; its catalogue stays.
    plexus::context::defer_to_fiber(ctx.core(), ctx.fiber(),
                                    [slot = binding->catalog_slot, weak = std::weak_ptr<harness::Toolbox>(mine)] {
                                        // One write lock spans the comparison and the reset, so no
                                        // other toolbox can be stored between them and then be
                                        // cleared by mistake.
                                        auto held = slot->write();
                                        if (*held && *held == weak.lock()) held->reset();
                                    });
    co_return ok();
}

}  // namespace tools_host_detail

std::string permission_settings_text(const std::vector<std::filesystem::path>& searched,
                                     const std::vector<std::filesystem::path>& files) {
    using tools_host_detail::quoted_list;
    // Only the two lists vary. The rest is fixed wording, which has to be edited by hand when the
    // way settings are read or merged changes.
    return "PERMISSION SETTINGS. At mount this runtime reads `settings.json` and `settings.local.json` in its product "
           "user directory, and in `.claude` and its product directory under the working directory (no ancestor "
           "search). Directories searched: " +
           quoted_list(searched) + ". Existing files read: " + quoted_list(files) +
           ". Only `permissions.allow` and `permissions.deny` are consumed; other fields do not configure hooks or "
           "other settings. These lists merge with config.toml permissions; deny wins across all files. Bare tool "
           "denies hide the tool and block calls; command/path denies block only matching calls. Allow skips ordinary "
           "approval, never a hard safety boundary. Settings are read again on a full tool-tree rebuild, including a "
           "directory change or a new session. A model-only provider patch or a skills-only reload preserves this "
           "tree's rules; edits do not change the current tree. Plugin hook subprocesses use plugin trust, not Bash "
           "tool permission rules.";
}

std::shared_ptr<plexus::Plugin> tools_host_row(std::shared_ptr<const ToolsHostBinding> binding) {
    // A null binding becomes one with neither permissions nor slot, so the mount then just builds
    // the catalogue without rules.
    if (!binding) binding = std::make_shared<const ToolsHostBinding>();
    return harness::policy::make_row(
        {"tools-host", "the live tool catalog, over the runtime's own on/off switches", {}, {"commands", "operations"},
         {"tools"}},
        [binding = std::move(binding)](plexus::Context ctx, const plexus::RowConfig& config) {
            return tools_host_detail::mount(std::move(ctx), config, binding);
        });
}

}  // namespace quorvel::coding::host_rows
