// The `sensitive-paths` row: a call whose arguments name credentials, keys or `.env` files is put
// to the `approval` seam even when the tool changes nothing, shown as a `SensitiveCallTool`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kernel/tool.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::sensitive_paths {

// Stands in for the called tool before the approver: always counts as changing something and
// never names a grant scope. With `grantable` clear its key forbids standing grants too, so only
// "allow once" can let it run.
class SensitiveCallTool final : public kernel::AgentTool {
public:
    SensitiveCallTool(kernel::ToolHandle wrapped, std::optional<std::string> key, bool grantable);

    std::string name() const override { return name_; }
    std::string description() const override { return wrapped_->description(); }
    nlohmann::ordered_json input_schema() const override;
    bool is_mutating(std::string_view) const override { return true; }
    bool is_read_only() const override { return wrapped_->is_read_only(); }
    bool keeps_full_output() const override { return wrapped_->keeps_full_output(); }
    bool is_parallel_safe(std::string_view arguments) const override { return wrapped_->is_parallel_safe(arguments); }
    std::string permission_key(std::string_view arguments) const override;
    std::optional<std::string> grant_scope(std::string_view arguments) const override;
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override {
        return wrapped_->execute(std::move(arguments), context);
    }

private:
    std::string name_;
    std::optional<std::string> key_;
    kernel::ToolHandle wrapped_;
    bool grantable_;
};

// "Refused: the arguments name a sensitive path (credentials, keys, `.env`) and " and the reason.
std::string refused_text(std::string_view reason);

}  // namespace quorvel::harness::sensitive_paths

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> sensitive_paths_row();

}  // namespace quorvel::harness::policy
