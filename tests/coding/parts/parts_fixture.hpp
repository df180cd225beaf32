// Shared by the parts tests: a tool known only by its name and a runtime configuration in a temp folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../base/temp_dir.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "kernel/tool.hpp"

namespace quorvel::coding::parts::test {

class PartsNamedTool final : public kernel::AgentTool {
public:
    explicit PartsNamedTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "a tool called " + name_; }
    nlohmann::ordered_json input_schema() const override { return nlohmann::ordered_json::object(); }
    std::string permission_key(std::string_view) const override { return name_; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{};
    }

private:
    std::string name_;
};

inline kernel::ToolHandle named_tool(std::string name) { return std::make_shared<PartsNamedTool>(std::move(name)); }

inline void register_names(const kernel::ToolRegistry& registry, std::initializer_list<const char*> names) {
    for (const char* name : names) registry.insert(named_tool(name));
}

// A project folder and a user data folder under one temporary folder.
struct PartsProject {
    testing_support::TempDir root;
    std::filesystem::path work = root / "work";
    std::filesystem::path home = root / "home";

    PartsProject() {
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(home);
    }

    runtime::RuntimeConfig config() const {
        runtime::RuntimeConfig config;
        config.settings.working_dir = work;
        config.settings.product_dirs.user_data_dir = home;
        return config;
    }
};

}  // namespace quorvel::coding::parts::test
