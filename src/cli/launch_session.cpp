// The headless branch of a session launch: the run, then how to resume it.
#include "cli/launch_session.hpp"

#include <cstdio>

#include "cli/build_info.hpp"
#include "cli/launch/headless_run.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::cli {

// Runs a headless session to its end and then tells the user how to resume it. The launch's fields
// become run options, its runtime and texts are moved into the run, and the exit code comes back
// to the caller.
std::string resume_hint(const std::string& session_id) {
    const std::string command = std::string(kProgramName) + " -p \"…\" --resume " + session_id;
    return "\n" + std::string(i18n::tr_text(i18n::TextMsg(i18n::TextMsgId::ToResumeThisSession, {command})).view()) +
           "\n";
}

async::Task<Result<int>> launch_session(HeadlessLaunch launch) {
    HeadlessOptions options;
    options.progress = launch.verbose;
    options.jsonl = launch.output_format == OutputFormat::Jsonl;
    options.skip_permissions = launch.skip_permissions;
    options.administrator_warning = launch.administrator;
    Result<HeadlessOutcome> outcome =
        co_await run_headless_loop(std::move(launch.runtime), std::move(launch.prompt), options,
                                   std::move(launch.provider), std::move(launch.model));
    // A run that returns an error leaves before the hint is printed.
    if (!outcome) co_return std::move(outcome).error();
    // The session id was not moved into the run, so it is still valid here. The hint goes to
    // standard error to stay out of the output stream, whatever the exit code.
    if (launch.session_id) {
        const std::string hint = resume_hint(*launch.session_id);
        std::fwrite(hint.data(), 1, hint.size(), stderr);
        std::fflush(stderr);
    }
    co_return outcome->exit_code;
}

}  // namespace quorvel::cli
