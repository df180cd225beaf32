// Classifying, writing and rolling back the targets of a stored patch.
#include "capabilities/tools/apply_patch_commit.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/apply_patch_guards.hpp"
#include "capabilities/tools/patch_targets.hpp"

namespace quorvel::capabilities::tools::apply_patch {

namespace {

using Json = nlohmann::ordered_json;

// An absent image matches nothing, not even an empty file; the comparison is byte for byte.
bool holds(const std::optional<std::string>& image, const std::string& bytes) { return image && *image == bytes; }

std::string status_result(std::string_view status, const std::vector<std::string>& file_paths) {
    Json out;
    out["status"] = status;
    out["file_paths"] = file_paths;
    return json::dump_compact(out);
}

// Why a target matching neither image differs: the hunk that no longer applies, when one fails.
std::string diagnose(const CommitPlan& plan, const patch_record::Target& target, const std::string& current) {
    // The patch is tried on the string only, and just its error is used. Contents that are not
    // valid UTF-8, or to which the hunks still apply, get the general message.
    if (utf8::is_valid(current)) {
        for (const unified_patch::FilePatch& file : *plan.files) {
            if (file.path != target.path) continue;
            auto applied = unified_patch::apply_file_patch(file, current);
            if (!applied) return applied.error().message();
            break;
        }
    }
    return target.path + ": contents differ from import-time source";
}

// Each target handled by the rollback lands in exactly one list. `uncertain` means that the before
// image could not be confirmed on disk.
struct Rollback {
    std::vector<std::string> restored_or_unchanged;
    std::vector<std::string> uncertain;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One write step; an error text on failure.
async::Task<Result<void>> write_target(const CommitPlan& plan, std::size_t index) {
    // The plan is held by reference across suspensions, so the caller must keep it alive until
    // this task finishes.
    const patch_record::Target& target = plan.record->targets[index];
    // Checked before each file: a cancellation in the middle counts as a failed step and rolls
    // back the files already written.
    auto live = ensure_not_cancelled(plan.cancel);
    if (!live) co_return std::move(live).error();
    auto again = co_await resolve_target(*plan.world, plan.root, target.path);
    if (!again) co_return std::move(again).error();
    auto current = co_await plan.world->read(*again);
    if (!current) co_return Error(current.error().message);
    // Classification read this file earlier, possibly before several other writes. Comparing again
    // right before the write keeps an edit made in between from being overwritten.
    if (!holds(target.before, *current)) co_return Error("file changed before write");
    auto written = co_await plan.world->write(*again, *target.after);
    if (!written) co_return Error(written.error().message);
    // A write that reports success is still read back; an unreadable file and differing bytes both
    // count as failure.
    auto check = co_await plan.world->read(*again);
    if (!check || !holds(target.after, *check)) co_return Error("post-write verification failed");
    co_return ok();
}

// Includes the failed target itself, because its write may have reached the disk before
// verification failed.
async::Task<Rollback> roll_back(const CommitPlan& plan, std::size_t failed) {
    Rollback out;
    // Counts down without letting the unsigned index drop below zero: with `failed` 2 it visits 2,
    // 1 and 0.
    for (std::size_t j = failed + 1; j-- > 0;) {
        const patch_record::Target& target = plan.record->targets[j];
        auto again = co_await resolve_target(*plan.world, plan.root, target.path);
        bool restored = false;
        std::optional<std::string> current;
        if (again) {
            auto read = co_await plan.world->read(plan.resolved[j]);
            if (read) current = std::move(*read);
        }
        if (current) {
            // Covers a failed step that never wrote: the file still has its old contents and is
            // left alone.
            if (holds(target.before, *current)) {
                restored = true;
            } else if (holds(target.after, *current)) {
                // Only the patch's own output is overwritten. Any other contents came from
                // elsewhere, so they stay and the path is reported as uncertain.
                auto written = co_await plan.world->write(plan.resolved[j], *target.before);
                if (written) {
                    auto check = co_await plan.world->read(plan.resolved[j]);
                    restored = check && holds(target.before, *check);
                }
            }
        }
        (restored ? out.restored_or_unchanged : out.uncertain).push_back(target.path);
    }
    co_return out;
}

}  // namespace

// The coroutine owns the plan, but `world`, `record` and `files` are borrowed and must outlive it.
// `resolved` must run parallel to the record's targets, since both are read with the same index.
async::Task<Result<std::string>> classify_and_commit(CommitPlan plan) {
    const auto& targets = plan.record->targets;
    std::vector<std::string> diagnostics;
    std::vector<std::string> already_applied;
    std::vector<std::string> unchanged;
    // Both flags start true, so a record without targets is reported as already applied.
    bool all_after = true;
    bool all_before = true;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto live = ensure_not_cancelled(plan.cancel);
        if (!live) co_return std::move(live).error();
        auto current = co_await plan.world->read(plan.resolved[i]);
        if (!current) co_return Error(current.error().message);
        const bool is_after = holds(targets[i].after, *current);
        const bool is_before = holds(targets[i].before, *current);
        all_after = all_after && is_after;
        all_before = all_before && is_before;
        // A target whose two images are equal matches both. It is listed as unchanged and clears
        // neither flag.
        if (is_after && !is_before) already_applied.push_back(targets[i].path);
        else if (is_before) unchanged.push_back(targets[i].path);
        else diagnostics.push_back(diagnose(plan, targets[i], *current));
    }
    // Tested ahead of the dry run, so a dry run of an applied patch says "already_applied", not
    // "validated".
    if (all_after) co_return status_result("already_applied", plan.file_paths);
    if (all_before && plan.dry_run) co_return status_result("validated", plan.file_paths);
    // One target at its after image and two at their before image already make a conflict, in a
    // dry run too. Nothing has been written yet, hence the empty `written` list.
    if (!all_before) {
        Json conflict;
        conflict["status"] = "conflict";
        conflict["diagnostics"] = diagnostics;
        conflict["already_applied"] = already_applied;
        conflict["unchanged"] = unchanged;
        conflict["file_paths"] = plan.file_paths;
        conflict["written"] = Json::array();
        conflict["message"] = kConflictMessage;
        co_return Error(ErrorKind::invalid_data, json::dump_compact(conflict));
    }

    const std::size_t n = targets.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (plan.progress)
            plan.progress("Applying patch file " + std::to_string(i + 1) + "/" + std::to_string(n) + ": " +
                          targets[i].path);
        auto step = co_await write_target(plan, i);
        if (step) continue;
        // With four targets and a failure at index 2, the rollback covers 2, 1 and 0, and
        // `not_attempted` holds index 3, so no target goes unreported.
        Rollback rollback = co_await roll_back(plan, i);
        std::vector<std::string> not_attempted;
        for (std::size_t k = i + 1; k < n; ++k) not_attempted.push_back(targets[k].path);
        Json failed;
        failed["status"] = "failed";
        failed["file"] = targets[i].path;
        failed["error"] = step.error().message();
        failed["restored_or_unchanged"] = rollback.restored_or_unchanged;
        failed["uncertain"] = rollback.uncertain;
        failed["not_attempted"] = not_attempted;
        failed["retry"] = kRetryAdvice;
        // The kind differs from the conflict's invalid_data: here writing had begun, and the files
        // may need checking.
        co_return Error(ErrorKind::other, json::dump_compact(failed));
    }
    // Reached only after every target was written and read back as its after image.
    Json applied;
    applied["status"] = "applied";
    applied["file_paths"] = plan.file_paths;
    applied["patch_sha256"] = plan.patch_sha256;
    co_return json::dump_compact(applied);
}
#pragma GCC diagnostic pop

}  // namespace quorvel::capabilities::tools::apply_patch
