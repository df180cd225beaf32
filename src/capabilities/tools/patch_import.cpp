// Preflighting a patch against the workspace and storing it as an input artifact.
#include "capabilities/tools/patch_import.hpp"

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "capabilities/shell/sensitive_call.hpp"
#include "capabilities/tools/apply_patch_guards.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/patch_record.hpp"
#include "capabilities/tools/patch_targets.hpp"
#include "capabilities/tools/unified_patch.hpp"

namespace quorvel::capabilities::tools::patch_import {

namespace {

// Gives the refusals worded in this module one error kind, invalid_data.
Error import_error(std::string text) { return Error(ErrorKind::invalid_data, std::move(text)); }

// Stops at the largest value instead of wrapping, so a huge sum cannot slip under a limit: max
// plus 1 stays max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What the storing job hands back for the summary.
struct Stored {
    std::string id;
    std::string patch_sha256;
};

}  // namespace

// Size is tested first, so an oversized patch is refused without being scanned. Exactly 8 MiB
// still passes.
Result<void> check_patch_bytes(std::string_view bytes) {
    if (bytes.size() > kMaxPatchBytes) return import_error(std::string(kPatchTooLarge));
    if (bytes.find('\0') != std::string_view::npos) return import_error(std::string(kBinaryPatch));
    if (!utf8::is_valid(bytes)) return import_error(std::string(kPatchNotUtf8));
    return ok();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Request and patch are taken by value, so they live in the coroutine across its suspensions.
// `world` and `sensitive` are dereferenced without a test: both must be set and must outlive the
// task.
async::Task<Result<std::string>> preflight_and_store(ImportRequest request, std::string patch) {
    const world::World& world = *request.world;
    auto parsed = unified_patch::parse_patch(patch);
    if (!parsed) co_return std::move(parsed).error();
    if (parsed->size() > unified_patch::kMaxFiles) co_return import_error(std::string(kTooManyFiles));
    // Resolved once, so all targets are judged against the same root that the record names.
    auto root = co_await apply_patch::resolve_workspace_root(world, request.working_dir);
    if (!root) co_return std::move(root).error();

    patch_record::Record record;
    record.root = root->string();
    std::uint64_t images = 0;
    std::size_t hunks = 0;
    // The first target that fails ends the import. Nothing is stored before the loop has passed
    // them all.
    for (const unified_patch::FilePatch& file : *parsed) {
        auto live = apply_patch::ensure_not_cancelled(request.cancel);
        if (!live) co_return std::move(live).error();
        if (request.progress) request.progress("Preflighting patch target: " + file.path);
        auto target = co_await apply_patch::resolve_target(world, *root, file.path);
        if (!target) co_return std::move(target).error();
        // The sensitivity check takes a tool call's arguments, so the path is wrapped as
        // {"file_path": ...}.
        nlohmann::ordered_json arguments{{"file_path", file.path}};
        const bool sensitive = co_await shell::sensitive_path::call_touches_sensitive_path(
            *request.sensitive, json::dump_compact(arguments), *root, world);
        // Refused before the file is read, so sensitive content does not enter the record.
        if (sensitive)
            co_return import_error(file.path +
                                   ": sensitive targets cannot be captured in patch artifacts; use explicitly approved "
                                   "per-file edits");
        // The size query turns away a large file without loading it.
        auto stat = co_await world.stat(*target);
        if (!stat) co_return Error(stat.error().message);
        if (stat->size > kMaxTargetBytes) co_return import_error(file.path + ": file exceeds 8 MiB limit");
        auto before = co_await world.read(*target);
        if (!before) co_return Error(before.error().message);
        // The file may have grown between the size query and the read.
        if (before->size() > kMaxTargetBytes) co_return import_error(file.path + ": file exceeds 8 MiB limit");
        if (before->find('\0') != std::string::npos) co_return import_error(file.path + ": binary targets are unsupported");
        if (!utf8::is_valid(*before)) co_return import_error(file.path + ": only UTF-8 targets are supported");
        // The patched text is computed in memory only, which proves that the hunks apply to the
        // current content.
        auto after = unified_patch::apply_file_patch(file, *before);
        if (!after) co_return std::move(after).error();
        // Both images count towards the total: a 5 MiB file patched to 5 MiB uses 10 of the 16
        // MiB, and a second one like it is refused.
        images = saturating_add(images, saturating_add(before->size(), after->size()));
        if (images > kMaxImageBytes) co_return import_error(std::string(kImagesTooLarge));
        hunks += file.hunks.size();
        // The images are moved out here, so their sizes have to be added up beforehand.
        record.targets.push_back(patch_record::Target{file.path, std::move(*before), std::move(*after)});
    }

    std::vector<std::string> file_paths;
    for (const auto& target : record.targets) file_paths.push_back(target.path);
    // The parsed patch is not used beyond this point, so the text can be moved into the record.
    record.patch = std::move(patch);
    // The record is captured by reference and stays alive because the coroutine awaits the job. It
    // must not be changed until the job has finished.
    auto store = [&record, dir = request.artifact_dir]() -> Result<Stored> {
        Stored stored;
        // The hash covers the raw patch text, not the encoded record.
        stored.patch_sha256 = hash::sha256_hex(record.patch);
        auto encoded = patch_record::encode(record);
        if (!encoded) return std::move(encoded).error();
        stored.id = QV_TRY(artifacts::store_input_artifact(dir, *encoded));
        return stored;
    };
    // Hashing, encoding and writing the artifact form one blocking job, kept out of the coroutine
    // itself.
    auto stored = co_await async::spawn_blocking(store);
    if (!stored) co_return std::move(stored).error();

    // The summary carries the id, hash, paths and counts, but not the patch body.
    nlohmann::ordered_json summary;
    summary["artifact_id"] = stored->id;
    summary["patch_sha256"] = stored->patch_sha256;
    summary["file_paths"] = file_paths;
    summary["files"] = file_paths.size();
    summary["hunks"] = hunks;
    summary["status"] = kImported;
    summary["next"] = kNext;
    co_return json::dump_compact(summary);
}
#pragma GCC diagnostic pop

}  // namespace quorvel::capabilities::tools::patch_import
