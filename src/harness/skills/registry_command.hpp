// A command that serves one skill registry, so the skills row can find the commands it
// registered for a registry and take them out again.
#pragma once

#include <memory>
#include <utility>

#include "harness/commands.hpp"
#include "harness/skills/skill_registry.hpp"

namespace quorvel::harness::skills {

class RegistryCommand : public Command {
public:
    explicit RegistryCommand(SharedSkillRegistry registry) : registry_(std::move(registry)) {}
    const SkillRegistry* registry() const { return registry_.get(); }

protected:
    SharedSkillRegistry registry_;
};

}  // namespace quorvel::harness::skills
