// The todowrite tool: accepts or refuses one plan or edit of the task list, and the access to
// the calling agent's own session log that plans with sources are checked against.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "capabilities/tools/todo_model.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools {

// The calling agent's session id and its log in commit order, seen in place for one visit.
struct TodoSourceSnapshot {
    const std::string& session_id;
    const std::vector<todo::EventRecord>& records;
};

class TodoSourceAccess {
public:
    virtual ~TodoSourceAccess() = default;
    // Runs `use` once on the log as it stands, which does not change until `use` returns; an
    // error (its message handed to the model unchanged) means `use` did not run.
    virtual Result<void> visit(const std::function<void(const TodoSourceSnapshot&)>& use) const = 0;
};

std::string todowrite_description();
nlohmann::ordered_json todowrite_schema();

class TodoWriteTool final : public kernel::AgentTool {
public:
    explicit TodoWriteTool(std::shared_ptr<const TodoSourceAccess> sources = nullptr) : sources_(std::move(sources)) {}

    std::string name() const override { return "todowrite"; }
    std::string description() const override { return todowrite_description(); }
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view) const override { return {}; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

    // The whole call, synchronously: the result's text and error flag.
    // `call_id` names the call in the log, so that earlier calls of the same reply count.
    kernel::ToolResult run(std::string_view arguments, std::string_view call_id = {}) const;

private:
    std::shared_ptr<const TodoSourceAccess> sources_;
};

}  // namespace quorvel::capabilities::tools
