// The background job tools: `bash_start` (or `pwsh_start`) starts a command as a job and answers
// with its id at once, `bash_poll` collects what it wrote since the last poll and its status,
// `bash_kill` asks its runner to kill the whole process tree. The jobs live in the shell's job
// registry, each kept to the session that started it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::shell {
class ShellBackend;
}

namespace quorvel::capabilities::tools {

namespace artifacts {
class ArtifactStoreProvider;
}

namespace background_jobs {

inline constexpr std::uint64_t kDefaultWaitMs = 10000;
inline constexpr std::uint64_t kLongestWaitMs = 60000;

enum class WaitUntil : std::uint8_t { Exit, Output };

struct StartArgs {
    std::string command;
    bool notify_on_exit = true;
};

struct PollArgs {
    std::string job_id;
    std::optional<std::uint64_t> wait_ms;
    WaitUntil wait_until = WaitUntil::Exit;
    std::optional<std::uint64_t> output_tail_lines;
};

struct JobArgs {
    std::string job_id;
};

Result<StartArgs> parse_start_args(std::string_view arguments);
Result<PollArgs> parse_poll_args(std::string_view arguments);
Result<JobArgs> parse_job_args(std::string_view arguments);

// The answer of a start; the coding runtime reads the id back from between "Started background
// job " and ". Collect output with bash_poll ", so both wordings begin that way.
std::string started_text(std::string_view job_id, bool notify_on_exit);

// The limit refusal; it names the caller's ended jobs that no poll has collected yet, since
// polling those is what frees places.
std::string job_limit_text(std::string_view session);

std::string start_description(bool has_store);
std::string poll_description(bool has_store);

}  // namespace background_jobs

// One type under two names: "bash_start" over bash, "pwsh_start" over PowerShell.
class BashStartTool final : public kernel::AgentTool {
public:
    BashStartTool(shell::sensitive_path::SensitivePaths sensitive, std::string name,
                  std::shared_ptr<const shell::ShellBackend> backend,
                  std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts);

    std::string name() const override { return name_; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    // Unparsable arguments, or a command the foreground bash tool would ask about.
    bool is_mutating(std::string_view arguments) const override;
    std::string permission_key(std::string_view arguments) const override;
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    shell::sensitive_path::SensitivePaths sensitive_;
    std::string name_;
    std::shared_ptr<const shell::ShellBackend> backend_;
    std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts_;
};

// `bash_poll`. Without a provider (the built-in registration) it never has an artifact store, so
// `output_tail_lines` is refused; the tool rows give it one. Waits are measured on `clock`.
class BashPollTool final : public kernel::AgentTool {
public:
    explicit BashPollTool(std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts = nullptr,
                          Clock& clock = system_clock());

    std::string name() const override { return "bash_poll"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    bool is_read_only() const override { return true; }
    bool is_parallel_safe(std::string_view) const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    bool has_store() const;

    std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts_;
    Clock* clock_;
};

// The poll with an artifact store provider, as the tool rows register it.
using BashPollArtifactTool = BashPollTool;

class BashKillTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "bash_kill"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;
};

}  // namespace quorvel::capabilities::tools
