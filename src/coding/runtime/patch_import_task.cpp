// The patch import task.
#include "coding/runtime/patch_import_task.hpp"

#include <exception>

#include "base/async/runtime.hpp"
#include "capabilities/tools/apply_patch_guards.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/patch_import.hpp"

namespace quorvel::coding::runtime {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Runs a patch import and delivers its result through a one-shot channel. run_blocking starts
// import_into as a task and returns the receiving end without waiting; import_into awaits
// run_patch_import and sends what it gives, with an exception turned into an error.
// run_patch_import makes its cheap checks first, so the store is reached only with an artifact
// folder, a live token and acceptable patch bytes.
async::Task<Result<std::string>> run_patch_import(PatchImportJob job) {
    namespace tools = capabilities::tools;
    if (!job.artifact_dir) co_return Error(std::string(tools::artifacts::kNoInputArtifacts));
    if (auto live = tools::apply_patch::ensure_not_cancelled(job.cancel); !live) co_return std::move(live).error();
    if (auto checked = tools::patch_import::check_patch_bytes(job.patch); !checked) co_return std::move(checked).error();
    tools::patch_import::ImportRequest request;
    request.world = job.world.get();
    request.sensitive = job.gate.get();
    request.working_dir = job.root;
    request.artifact_dir = *job.artifact_dir;
    request.cancel = job.cancel;
    request.progress = job.progress;
    // The job keeps the world and the gate alive while the request points at them.
    auto summary = co_await tools::patch_import::preflight_and_store(std::move(request), std::move(job.patch));
    co_return summary;
}
#pragma GCC diagnostic pop

}  // namespace quorvel::coding::runtime

namespace quorvel::coding::patch_import {

namespace {

// The job and the sender are taken by value, so the coroutine owns them after run_blocking has
// returned.
async::Task<void> import_into(runtime::PatchImportJob job, async::OneshotSender<Result<std::string>> reply) {
    std::exception_ptr fault;
    try {
        auto result = co_await runtime::run_patch_import(std::move(job));
        (void)reply.send(std::move(result));
        // Leaving here keeps the success path from reaching the error reply below, which would use
        // the sender a second time.
        co_return;
    } catch (...) {
        fault = std::current_exception();
    }
    (void)reply.send(Error("patch import failed: " + async::describe_exception(fault)));
}

}  // namespace

async::OneshotReceiver<Result<std::string>> run_blocking(runtime::PatchImportJob job) {
    auto [reply, answer] = async::make_oneshot<Result<std::string>>();
    async::spawn(import_into(std::move(job), std::move(reply)), "patch-import");
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(answer);
}

}  // namespace quorvel::coding::patch_import
