// The two skill tools over one shared registry: `list_skills` searches and pages through the
// loaded skills, `use_skill` loads one skill's instructions with its arguments substituted.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/skills/skill_registry.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::skills {

class ListSkillsTool final : public kernel::AgentTool {
public:
    explicit ListSkillsTool(SharedSkillRegistry registry) : registry_(std::move(registry)) {}

    std::string name() const override { return "list_skills"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext& context) override;

private:
    SharedSkillRegistry registry_;
};

class UseSkillTool final : public kernel::AgentTool {
public:
    explicit UseSkillTool(SharedSkillRegistry registry) : registry_(std::move(registry)) {}

    std::string name() const override { return "use_skill"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    // A skill whose body embeds !`command` spans runs them, so such a call asks for approval.
    bool is_mutating(std::string_view arguments) const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext& context) override;

private:
    SharedSkillRegistry registry_;
};

// One list_skills call answered from the registry.
kernel::ToolResult list_skills_call(const SkillRegistry& registry, std::string_view arguments);

// The skill a use_skill call names, when its arguments read and the name resolves.
SkillHandle use_skill_target(const SkillRegistry& registry, std::string_view arguments);

// `use_skill` first, then `list_skills`, both over `registry`.
std::vector<kernel::ToolHandle> skill_tools(const SharedSkillRegistry& registry);
void register_skill_tools(const kernel::ToolRegistry& tools, const SharedSkillRegistry& registry);

}  // namespace quorvel::capabilities::skills
