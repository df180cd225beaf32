// `bash_start` / `pwsh_start`: starts a command as a background job of the calling session.
#include <unistd.h>

#include <chrono>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "capabilities/shell/job_registry.hpp"
#include "capabilities/shell/output_helpers.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/background_job_tools.hpp"
#include "capabilities/tools/bash_tool.hpp"
#include "capabilities/tools/tool_output.hpp"

namespace quorvel::capabilities::tools {

namespace bash_start_detail {

// Takes a place in the job registry, hands command, session and place to the launch, and answers
// with the new job's id or the reason for the refusal. The launch is awaited but the job's end is
// not, so the tool returns while the command may still be running. Approval questions are answered
// from the arguments alone, through the same helpers as the foreground tool, so one command is
// judged alike in both. Failed and successful starts are logged with the time since just before
// the launch.
std::int64_t millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// `spawned_at` is the moment just before the launch, so `spawn_ms` tells how long the failed
// attempt took.
void log_start_failed(std::chrono::steady_clock::time_point spawned_at, std::string_view outcome) {
    QV_INFO(shell::background::kJobLogTarget, "background_job_start_failed",
            {"pid", static_cast<std::int64_t>(::getpid())}, {"spawn_ms", millis_since(spawned_at)},
            {"outcome", outcome});
}

}  // namespace bash_start_detail

BashStartTool::BashStartTool(shell::sensitive_path::SensitivePaths sensitive, std::string name,
                             std::shared_ptr<const shell::ShellBackend> backend,
                             std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts)
    : sensitive_(std::move(sensitive)),
      name_(std::move(name)),
      backend_(std::move(backend)),
      artifacts_(std::move(artifacts)) {}

std::string BashStartTool::description() const {
    // The provider may be null or have no current store; either way the description is the one
    // without a store.
    return background_jobs::start_description(artifacts_ && artifacts_->current_store().has_value());
}

nlohmann::ordered_json BashStartTool::input_schema() const {
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    schema["properties"]["command"] = {{"type", "string"},
                                       {"description", "The shell command to run in the background"}};
    // The default must agree with the initial value of `StartArgs::notify_on_exit`.
    schema["properties"]["notify_on_exit"] = {
        {"type", "boolean"},
        {"default", true},
        {"description",
         "Completion notifications default on in supporting hosts for bounded work (builds/tests). Set false for "
         "servers/watchers or manual polling. After notification, use bash_poll to collect output."}};
    schema["required"] = nlohmann::ordered_json::array({"command"});
    return schema;
}

bool BashStartTool::is_mutating(std::string_view arguments) const {
    auto args = background_jobs::parse_start_args(arguments);
    // Arguments that cannot be read count as changing something, the cautious answer; `execute`
    // refuses them anyway.
    if (!args) return true;
    return command_changes_something(args->command, sensitive_.data_dir());
}

std::string BashStartTool::permission_key(std::string_view arguments) const {
    auto args = background_jobs::parse_start_args(arguments);
    if (!args) return std::string(arguments);
    // The key comes from the command alone, so the same command with `notify_on_exit` true or
    // false shares one approval. Unreadable arguments stand for themselves as raw text.
    return shell::background::command_approval_key(args->command);
}

boost::asio::awaitable<kernel::ToolResult> BashStartTool::execute(std::string arguments,
                                                                  const kernel::ToolContext& context) {
    namespace d = bash_start_detail;
    auto parsed = background_jobs::parse_start_args(arguments);
    if (!parsed)
        co_return tool_output(name_ + ": invalid arguments: " + parsed.error().to_string() +
                                  ". Expected {\"command\":\"<shell command>\"}.",
                              /*is_error=*/true);
    background_jobs::StartArgs args = std::move(parsed).value();
    // Worked out from the command text here and sent along with the launch, since a later
    // `bash_poll` call gets just the job id.
    const bool wrapped = shell::background::is_wrapped_command(args.command);

    // The place is held through the spawn, so starts racing this one cannot overfill the registry.
    std::optional<shell::bash_jobs::JobPlace> place = shell::bash_jobs::reserve_job_place();
    // Refused before anything is spawned, so a full registry costs no process and there is nothing
    // to undo.
    if (!place) co_return tool_output(background_jobs::job_limit_text(context.session), /*is_error=*/true);

    shell::SpawnOptions options;
    // An empty working directory leaves `cwd` unset instead of passing an empty path.
    if (!context.working_dir.empty()) options.cwd = context.working_dir;
    const auto spawned_at = std::chrono::steady_clock::now();
    // The launch gets its own copies of command and session, so it does not depend on the caller's
    // strings.
    shell::bash_jobs::JobLaunch launch{args.command, context.session, wrapped};
    auto starting = shell::bash_jobs::start_job(backend_, std::move(launch), std::move(options), std::move(place));
    shell::bash_jobs::JobStart started = co_await std::move(starting);
    if (auto* refused = std::get_if<shell::ShellSpawnError>(&started)) {
        // An unsupported shell is logged under its own outcome, and its message is passed on
        // without a prefix.
        if (refused->kind == shell::ShellSpawnError::Kind::Unsupported) {
            d::log_start_failed(spawned_at, "unsupported");
            co_return tool_output(refused->message, /*is_error=*/true);
        }
        d::log_start_failed(spawned_at, "failed");
        co_return tool_output("bash_start: " + refused->message, /*is_error=*/true);
    }
    // Refers into `started`, which must stay unmoved until the answer is built.
    const std::string& job_id = std::get<std::string>(started);
    QV_INFO(shell::background::kJobLogTarget, "background_job_started", {"pid", static_cast<std::int64_t>(::getpid())},
            {"job_id", job_id}, {"spawn_ms", d::millis_since(spawned_at)});
    // `notify_on_exit` affects just the wording here; it is not part of the launch.
    co_return tool_output(background_jobs::started_text(job_id, args.notify_on_exit), /*is_error=*/false);
}

}  // namespace quorvel::capabilities::tools
