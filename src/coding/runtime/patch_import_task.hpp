// The runtime's import of a person's patch: the same preflight-and-store as the import_patch
// tool, with the runtime as caller, started as a task of its own so that the runtime can stop
// waiting for it (and cancel it) without waiting for it to end.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/cancel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/world/world.hpp"

namespace quorvel::coding::runtime {

struct PatchImportJob {
    std::string patch;
    std::filesystem::path root;  // resolved through the world before use
    capabilities::world::WorldPtr world;
    // The session's input-artifact folder; none when the session keeps no input artifacts.
    std::optional<std::filesystem::path> artifact_dir;
    std::shared_ptr<const capabilities::shell::sensitive_path::SensitivePaths> gate;
    // Tested before any work and before every target.
    async::CancelToken cancel;
    std::function<void(std::string_view)> progress;
};

// The summary JSON, or the error text (kind cancelled when the token stopped it).
async::Task<Result<std::string>> run_patch_import(PatchImportJob job);

}  // namespace quorvel::coding::runtime

namespace quorvel::coding::patch_import {

// Starts run_patch_import as a task of the calling runtime and answers where its result arrives.
// An exception inside the import arrives as an error carrying its text.
async::OneshotReceiver<Result<std::string>> run_blocking(runtime::PatchImportJob job);

}  // namespace quorvel::coding::patch_import
