// The headless run's loop over a runtime's live events.
#include "cli/launch/headless_run.hpp"

namespace quorvel::cli {

async::Task<Result<HeadlessOutcome>> run_headless_loop(coding::runtime::StartedRuntime runtime, std::string prompt,
                                                       HeadlessOptions options, std::string provider,
                                                       std::string model, HeadlessNotification notification,
                                                       HeadlessSink* sink) {
    (void)runtime, (void)prompt, (void)options, (void)provider, (void)model, (void)notification, (void)sink;
    co_return Error("the headless run is not built yet");
}

}  // namespace quorvel::cli
