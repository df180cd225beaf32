// The world rows: `fs-local`, `fs-readonly`, `bash-local` and `opener-local` fill the realm's
// `fs`, `shell` and `opener` seams with this machine's disk, shell and desktop.
#include "harness/plugins/world_rows.hpp"

#include <algorithm>
#include <utility>

#include "capabilities/shell/shell_seam.hpp"
#include "capabilities/world/fs_seam.hpp"
#include "capabilities/world/opener.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/tool_rows.hpp"
#include "plexus/config_record.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::tool_rows {

// Builds a local disk world from a row's configuration and fills the realm's seams with that
// world, a shell or an opener. Both filesystem rows share one mount path: read the row, refuse
// paths holding a NUL, build the world, fill the seam, stopping at the first error. A flag tells
// them apart, and when it refuses changes the row's own write settings are not consulted. The
// shell and opener rows read no configuration and share a generic fill.
std::shared_ptr<capabilities::world::LocalWorld> local_world_for(const FsRow& row, bool refuse_changes) {
    capabilities::world::LocalWorld::Settings settings;
    if (refuse_changes) {
        settings.root = row.root;
        settings.read_only = true;
    } else if (!row.root) {
        // Without a root there is no fence to shape, so `writes_only` and `also_writable` are not
        // passed on.
        settings.read_only = row.read_only;
    } else {
        settings.root = row.root;
        // `read_only` wins over `writes_only`. A root with `writes_only` and one `also_writable`
        // path passes all three on; adding `read_only` leaves just the root and the read-only
        // flag. With neither flag set, `also_writable` is not used.
        if (row.read_only) {
            settings.read_only = true;
        } else if (row.writes_only) {
            settings.writes_only = true;
            settings.also_writable.assign(row.also_writable.begin(), row.also_writable.end());
        }
    }
    auto world = std::make_shared<capabilities::world::LocalWorld>(std::move(settings));
    // Applies whichever branch was taken above, so the read-only worlds get their extra readable
    // places too.
    for (const std::string& path : row.also_readable) world->add_readable(path);
    return world;
}

namespace {

// The system cuts a path at its first NUL, so "/\0home/me/project" would fence at "/" while every
// text shows the longer path: such a path is refused rather than read.
Result<void> fs_row_paths_have_no_nul(const FsRow& row) {
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"also_writable", &row.also_writable}, {"also_readable", &row.also_readable}};
    auto holds_nul = [](const std::string& path) { return path.find('\0') != std::string::npos; };
    std::optional<std::string_view> key;
    if (row.root && holds_nul(*row.root)) key = "root";
    // The first key found is kept, in the order root, `also_writable`, `also_readable`: if both
    // lists hold a NUL, the error names `also_writable`.
    for (const auto& [name, paths] : lists)
        if (!key && std::any_of(paths->begin(), paths->end(), holds_nul)) key = name;
    if (!key) return ok();
    return Error(ErrorKind::invalid_data, "bad config: a path in `" + std::string(*key) + "` holds a NUL character");
}

// Takes the configuration by value so that the coroutine owns its copy for as long as the mount is
// suspended.
plexus::Async<Result<void>> mount_fs_world(plexus::Context ctx, plexus::RowConfig config, bool refuse_changes) {
    auto row = plexus::row_config::read_for_mount<FsRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // Must come before the world is built, so that a refused path never reaches the seam.
    if (auto clean = fs_row_paths_have_no_nul(*row); !clean) co_return std::move(clean).error();
    auto filled = plexus::service::fill<plexus::seams::Fs>(
        ctx, std::make_shared<plexus::World>(local_world_for(*row, refuse_changes)));
    if (!filled) co_return std::move(filled).error();
    co_return ok();
}

// The seam tag cannot be deduced from `typename S::Service`, so callers have to name it.
template <plexus::SeamTag S>
plexus::Async<Result<void>> mount_world_fill(plexus::Context ctx, std::shared_ptr<typename S::Service> service) {
    auto filled = plexus::service::fill<S>(ctx, std::move(service));
    if (!filled) co_return std::move(filled).error();
    co_return ok();
}

}  // namespace

std::shared_ptr<plexus::Plugin> fs_local_row() {
    return policy::make_row(
        {"fs-local", "the local disk; fenced to a root only when one is given, and on the write side alone when asked",
         {}, {}, {"fs"}},
        [](plexus::Context ctx, const plexus::RowConfig& config) {
            return mount_fs_world(std::move(ctx), config, /*refuse_changes=*/false);
        });
}

std::shared_ptr<plexus::Plugin> fs_readonly_row() {
    return policy::make_row({"fs-readonly", "the local disk with every mutation refused", {}, {}, {"fs"}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return mount_fs_world(std::move(ctx), config, /*refuse_changes=*/true);
                            });
}

// A null shell is replaced here, when the row is made and not when it is mounted. The plugin keeps
// that one shell, and each mount wraps it in a new `plexus::Shell`.
std::shared_ptr<plexus::Plugin> bash_local_row(ShellPtr local) {
    if (!local) local = local_shell();
    return policy::make_row({"bash-local", "this machine's shell, with its process tree reaped on kill", {}, {}, {"shell"}},
                            [local](plexus::Context ctx, const plexus::RowConfig&) {
                                return mount_world_fill<plexus::seams::ShellSeam>(std::move(ctx),
                                                                                 std::make_shared<plexus::Shell>(local));
                            });
}

// A null opener becomes the desktop one. Unlike the shell it is not wrapped: every mount of this
// plugin fills the seam with the same object.
std::shared_ptr<plexus::Plugin> opener_local_row(std::shared_ptr<plexus::Opener> opener) {
    if (!opener) opener = std::make_shared<capabilities::world::DesktopOpener>();
    return policy::make_row({"opener-local", "show files and URLs on this machine's desktop", {}, {}, {"opener"}},
                            [opener](plexus::Context ctx, const plexus::RowConfig&) {
                                return mount_world_fill<plexus::seams::OpenerSeam>(
                                    std::move(ctx), opener);
                            });
}

}  // namespace quorvel::harness::tool_rows
