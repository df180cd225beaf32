// What the gates that judge a call's paths against the sensitive set share: mounting their
// tool-call handler over the product's set, and the world and working directory a call is read in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/world/world.hpp"
#include "harness/tool_call_chain.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::sensitive_gate {

using SensitivePathsPtr = std::shared_ptr<const capabilities::shell::sensitive_path::SensitivePaths>;
using MakeHandler =
    std::function<std::shared_ptr<plexus::ChainHandler<ToolCallChain>>(plexus::Context, SensitivePathsPtr)>;

// Builds the sensitive set from the product directories and subscribes the handler `make` gives
// at normal priority; fails when the directories are not there.
plexus::Async<Result<void>> mount(plexus::Context ctx, MakeHandler make);

// Where a call's paths are read: the context's fs world (the local one when none is mounted) and
// the call's working directory, else the world's root, else the process's.
struct CallPlace {
    capabilities::world::WorldPtr world;
    std::filesystem::path cwd;
};
CallPlace call_place(const plexus::Context& ctx, const ToolCallChain& payload);

}  // namespace quorvel::harness::sensitive_gate
