// The host layer's rows for the runtime's named kernel hooks and tool middlewares.
#pragma once

#include <vector>

#include "coding/host_rows/hook_registry.hpp"
#include "coding/host_rows/middleware_registry.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

// One `kernel-hooks` entry per hook, in name order: id "kernel-hooks-<name>", config `hook`.
std::vector<plexus::RowEntry> named_hook_rows(const HookRegistry& hooks);
// One `kernel-middleware` entry per middleware that is not mounted elsewhere, in name order:
// id "kernel-middleware-<name>", config `middleware`.
std::vector<plexus::RowEntry> named_middleware_rows(const MiddlewareRegistry& middlewares);

}  // namespace quorvel::coding::host_rows
