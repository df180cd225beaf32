// The shell command tool: runs one command in the working directory through a shell backend under
// a time limit and answers with its output and status as one text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/shell/sensitive_paths.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::shell {
class ShellBackend;
}

namespace quorvel::capabilities::tools {

namespace artifacts {
class ArtifactStoreProvider;
}

inline constexpr std::uint64_t kDefaultBashTimeout = 60;
inline constexpr std::uint64_t kMaxBashTimeout = 300;

struct BashArgs {
    std::string command;
    std::optional<std::uint64_t> timeout;
    std::optional<std::uint64_t> output_tail_lines;
};

// One type under two names: "bash" over the bash backend, "pwsh" over PowerShell.
class BashTool final : public kernel::AgentTool {
public:
    BashTool(shell::sensitive_path::SensitivePaths sensitive, std::string name,
             std::shared_ptr<const shell::ShellBackend> backend,
             std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts);

    std::string name() const override { return name_; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    // A risky command, or one that writes to a protected path (`~` expanded).
    bool is_mutating(std::string_view arguments) const override;
    bool is_parallel_safe(std::string_view arguments) const override;
    // The normalised command: remembering one approval never covers another command.
    std::string permission_key(std::string_view arguments) const override;
    // "bash", unless the call touches a sensitive path or writes to a protected one.
    std::optional<std::string> grant_scope(std::string_view arguments) const override;
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    bool has_store() const;

    shell::sensitive_path::SensitivePaths sensitive_;
    std::string name_;
    std::shared_ptr<const shell::ShellBackend> backend_;
    std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts_;
};

Result<BashArgs> parse_bash_args(std::string_view arguments);

// The tool description: the artifact paragraph when a store is offered, the fixed paragraphs, and
// the platform paragraph for bash or for the /bin/sh fallback.
std::string bash_description(bool bash_available, bool has_store);

// The answer when a command outlives its limit of `seconds`; for "pwsh" it names pwsh_start.
std::string bash_timeout_message(std::string_view tool_name, std::uint64_t seconds);

// Some target the command writes, with `~` expanded, is a protected path.
bool writes_protected_path(std::string_view command, const std::filesystem::path& user_data_dir);

// Whether running `command` needs approval: the risk rules flag it, or a target it writes is
// protected or cannot be pinned down. Foreground and background starts ask alike.
bool command_changes_something(std::string_view command, const std::filesystem::path& user_data_dir);

// Streaming decode for a live view of one stream: appends `bytes` to `pending` and answers the
// text that can be shown now (whole UTF-8 characters, or whole lines of another encoding, or
// everything at the end of the stream), leaving the rest pending. Bytes that are not UTF-8 wait for
// a line break only until this many are pending.
inline constexpr std::size_t kLongestPendingLine = 65536;
std::optional<std::string> take_decodable_output(std::string& pending, std::string_view bytes, bool end_of_stream);

}  // namespace quorvel::capabilities::tools
