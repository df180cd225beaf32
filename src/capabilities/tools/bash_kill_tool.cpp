// `bash_kill`: asks a job's runner to kill its whole process tree; the call does not wait for it.
#include <nlohmann/json.hpp>

#include "capabilities/shell/job_registry.hpp"
#include "capabilities/tools/background_job_tools.hpp"
#include "capabilities/tools/tool_output.hpp"

namespace quorvel::capabilities::tools {

// Looks a job up by id and session under the registry lock and sends a message on the `kill`
// channel of its record. The record stays in the registry either way, so both non-error answers
// tell the caller to poll once more for what is left. Arguments that do not parse and ids the
// session does not have are answered as errors.
std::string BashKillTool::description() const {
    return "Stop a background `bash_start` job and kill its whole process tree. Poll once more afterwards to collect "
           "any final output.";
}

nlohmann::ordered_json BashKillTool::input_schema() const {
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    schema["properties"]["job_id"] = {{"type", "string"}, {"description", "The job id returned by bash_start"}};
    schema["required"] = nlohmann::ordered_json::array({"job_id"});
    return schema;
}

namespace bash_kill_detail {

kernel::ToolResult signal_job(const std::string& id, std::string_view session) {
    shell::bash_jobs::ensure_registry();
    // Held until the function returns, because `record` points into the registry and a poll may
    // erase that entry.
    auto registry = shell::bash_jobs::lock_registry();
    shell::bash_jobs::JobRecord* record = shell::bash_jobs::find_job(*registry, id, session);
    if (!record) return tool_output("bash_kill: no background job '" + id + "'", /*is_error=*/true);
    const std::string named = id + " (`" + record->command + "`)";
    // `try_send` answers at once, so the lock is not held across a wait. Any result but `sent`
    // falls through to the answer below.
    if (record->kill.try_send({}) == async::TrySend::sent)
        return tool_output("Signalled background job " + named + " to stop. Poll it once more to collect final output.",
                           /*is_error=*/false);
    // The status text is put in parentheses in the middle of a sentence, so its label is cut:
    // "status: X" becomes "X", and a text without the label stays whole.
    std::string status = shell::background::status_text(record->state->read_status());
    constexpr std::string_view kPrefix = "status: ";
    if (status.starts_with(kPrefix)) status.erase(0, kPrefix.size());
    return tool_output("Background job " + named + " had already finished (" + status +
                           "); nothing was running to stop. Poll it once more to collect its output.",
                       /*is_error=*/false);
}

}  // namespace bash_kill_detail

boost::asio::awaitable<kernel::ToolResult> BashKillTool::execute(std::string arguments,
                                                                 const kernel::ToolContext& context) {
    auto parsed = background_jobs::parse_job_args(arguments);
    if (!parsed)
        co_return tool_output("bash_kill: invalid arguments: " + parsed.error().to_string() +
                                  ". Expected {\"job_id\":\"<id>\"}.",
                              /*is_error=*/true);
    co_return bash_kill_detail::signal_job(parsed->job_id, context.session);
}

}  // namespace quorvel::capabilities::tools
