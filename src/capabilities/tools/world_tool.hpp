// Tools that work on the file-system world: they hold it, and the writing ones share their
// permission rules.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "capabilities/world/world.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools {

class WorldTool : public kernel::AgentTool {
public:
    explicit WorldTool(world::WorldPtr world) : world_(std::move(world)) {}

    const world::WorldPtr& world() const { return world_; }

private:
    world::WorldPtr world_;
};

// A tool that changes files: every call mutates, and one approval covers all of its calls.
class FileWritingTool : public WorldTool {
public:
    using WorldTool::WorldTool;

    bool is_mutating(std::string_view) const override { return true; }
    std::string permission_key(std::string_view) const override { return ""; }
};

}  // namespace quorvel::capabilities::tools
