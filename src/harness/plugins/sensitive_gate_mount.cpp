// Mounting a sensitive-path gate and the place a call's paths are read in.
#include "harness/plugins/sensitive_gate_mount.hpp"

#include <system_error>
#include <utility>

#include "capabilities/world/fs_seam.hpp"
#include "capabilities/world/local_world.hpp"
#include "harness/seams.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::sensitive_gate {

// The set is built once per mount and shared, as const, with whatever handler `make` returns. A
// missing directory service ends the coroutine before anything is subscribed.
plexus::Async<Result<void>> mount(plexus::Context ctx, MakeHandler make) {
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    auto sensitive = std::make_shared<const capabilities::shell::sensitive_path::SensitivePaths>(**dirs);
    event::subscribe_tool_call(ctx, make(ctx, std::move(sensitive)), plexus::Priority::normal);
    co_return ok();
}

CallPlace call_place(const plexus::Context& ctx, const ToolCallChain& payload) {
    CallPlace place;
    if (auto seam = plexus::service::lookup<plexus::seams::Fs>(ctx)) place.world = seam->backend();
    // Tests the pointer rather than the seam, so a mounted seam with a null backend also falls to
    // the local world; the root lookup below dereferences it.
    if (!place.world) place.world = capabilities::world::LocalWorld::unfenced();
    if (!payload.working_dir.empty()) {
        // Taken as given, neither checked for existence nor made absolute.
        place.cwd = payload.working_dir;
    } else if (std::filesystem::path root = place.world->root(); !root.empty()) {
        place.cwd = std::move(root);
    } else {
        std::error_code ec;
        // The `error_code` overload does not throw when the process directory cannot be read;
        // `cwd` is then left empty.
        place.cwd = std::filesystem::current_path(ec);
    }
    return place;
}

}  // namespace quorvel::harness::sensitive_gate
