// The one import of a person's patch, shared by the import_patch tool and the runtime's patch
// import: parse, preflight every target against the workspace, store patch and images as one
// input artifact, and answer the summary that names it. Nothing in the workspace is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/world/world.hpp"

namespace quorvel::capabilities::tools::patch_import {

inline constexpr std::uint64_t kMaxPatchBytes = 8ull << 20;
inline constexpr std::uint64_t kMaxTargetBytes = 8ull << 20;
inline constexpr std::uint64_t kMaxImageBytes = 16ull << 20;

inline constexpr std::string_view kPatchTooLarge = "patch exceeds 8 MiB import limit";
inline constexpr std::string_view kBinaryPatch = "binary patch content is unsupported";
inline constexpr std::string_view kPatchNotUtf8 = "patch must be UTF-8";
inline constexpr std::string_view kTooManyFiles = "patch exceeds 256-file limit";
inline constexpr std::string_view kImagesTooLarge = "combined before/after images exceed 16 MiB limit";
inline constexpr std::string_view kImported = "imported_and_preflighted";
inline constexpr std::string_view kNext = "apply_patch with this artifact_id and exact file_paths; never output the patch body";

// The patch's own checks, in order: size, a NUL byte, UTF-8.
Result<void> check_patch_bytes(std::string_view bytes);

struct ImportRequest {
    const world::World* world = nullptr;
    const shell::sensitive_path::SensitivePaths* sensitive = nullptr;
    std::filesystem::path working_dir;  // resolved through the world into the root
    std::filesystem::path artifact_dir;  // the session's input-artifact directory
    async::CancelToken cancel;
    // Receives "Preflighting patch target: {path}" before each target; may be empty.
    std::function<void(std::string_view)> progress;
};

// From parsing on: every check after the caller's own (the caller has run check_patch_bytes in
// its place), the store, and the compact JSON summary. The token is tested before every target;
// a cancelled import ends with "cancelled before workspace commit".
async::Task<Result<std::string>> preflight_and_store(ImportRequest request, std::string patch);

}  // namespace quorvel::capabilities::tools::patch_import
