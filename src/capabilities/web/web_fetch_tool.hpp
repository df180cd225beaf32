// The web_fetch tool: one http(s) page, every hop checked and pinned, the body capped at 2 MiB,
// then rendered as text or Markdown.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/async/task.hpp"
#include "base/env.hpp"
#include "capabilities/web/address_guard.hpp"
#include "capabilities/web/fetch_limits.hpp"
#include "capabilities/web/hop_check.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::web::web_fetch {

// What a fetch reaches the outside through; tests put their own resolver and guard here.
struct FetchSeams {
    HostResolver resolver = system_resolver();
    AddressGuard guard = check_public_address;
    // The environment for the HTTP client (CA file, network settings) and for curl (PATH and the
    // child's environment); the process's own when none.
    std::optional<EnvSnapshot> env;
    std::chrono::milliseconds connect_timeout = kFetchConnectTimeout;
    std::chrono::milliseconds total_timeout = kFetchTotalTimeout;
};

// One whole call; every failure is a result with the error flag set.
async::Task<kernel::ToolResult> run(std::string arguments, const FetchSeams& seams, const async::CancelToken& cancel);

// The error's text, then ": " and each cause, a cause equal to the one before it left out.
std::string error_detail(const std::vector<std::string>& chain);

class WebFetchTool final : public kernel::AgentTool {
public:
    WebFetchTool() = default;
    explicit WebFetchTool(FetchSeams seams) : seams_(std::move(seams)) {}

    std::string name() const override { return "web_fetch"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    FetchSeams seams_;
};

}  // namespace quorvel::capabilities::web::web_fetch
