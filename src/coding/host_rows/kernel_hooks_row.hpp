// The `kernel-hooks` row: runs one named kernel hook at the harness's moments, for the
// conversation's own agent only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "coding/host_rows/hook_registry.hpp"
#include "kernel/stop_reason.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

// The row's configuration: the hook's name in the registry.
struct KernelHooksRow {
    std::string hook;

    static constexpr std::string_view kName = "KernelHooksRow";
    template <class F>
    static void fields(F& f) {
        f.required("hook", &KernelHooksRow::hook);
    }
};

// The configuration the host layer writes for each named hook.
using NamedHook = KernelHooksRow;

// The kernel knows only the first twelve reasons: the policy stops read as a round limit and a
// broken log invariant as a provider failure.
kernel::StopReason kernel_stop_reason(kernel::StopReason reason);

std::shared_ptr<plexus::Plugin> kernel_hooks_row(std::shared_ptr<HookRegistry> registry);

}  // namespace quorvel::coding::host_rows
