// The apply_patch tool: arguments, the stored record, the plan checks, resolution and locks.
#include "capabilities/tools/apply_patch_tool.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "capabilities/shell/sensitive_call.hpp"
#include "capabilities/tools/apply_patch_commit.hpp"
#include "capabilities/tools/file_locks.hpp"
#include "capabilities/tools/patch_targets.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"

namespace quorvel::capabilities::tools {

namespace {

// Turns a call that names a stored patch into a commit plan and hands it to classify_and_commit.
// The call passes ordered gates: the arguments are read, the record is loaded and matched to its
// hash, the workspace root, version and manifest are compared, and the patch is replayed against
// the stored bytes. Then each target path is resolved and tested against the sensitive-path
// policy. Only after that are the file locks taken, and they stay held until the commit has
// answered. A failure at a gate ends the call with an error result starting "apply_patch: ".
constexpr std::uint64_t kMaxStoredRecord = 64ull << 20;

struct ApplyArgs {
    std::string artifact_id;
    std::vector<std::string> file_paths;
    bool dry_run = false;
};

Result<ApplyArgs> apply_args(std::string_view text) {
    const auto value = QV_TRY(tool_args::parse(text));
    QV_TRY(tool_args::refuse_unknown_fields(value, {"artifact_id", "file_paths", "dry_run"}));
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "Args", {"artifact_id", "file_paths", "dry_run"}, 2));
    ApplyArgs args;
    args.artifact_id = QV_TRY(r.string("artifact_id"));
    const tool_args::Json& paths = r.get("file_paths");
    if (!paths.is_array()) return tool_args::invalid_type(paths, "a sequence");
    // One item of another type fails the whole call. An empty array passes here; the manifest
    // comparison in execute refuses it unless the record itself lists no targets.
    for (const tool_args::Json& item : paths) {
        if (!item.is_string()) return tool_args::invalid_type(item, "a string");
        args.file_paths.push_back(item.get<std::string>());
    }
    // Leaving out dry_run means false, so such a call is a real write.
    args.dry_run = QV_TRY(r.opt_bool("dry_run")).value_or(false);
    return args;
}

// Accepts exactly the form sha256_hex produces: 64 characters from 0-9 and a-f. That leaves no
// room for "/" or "..", so the id can be joined to a folder without leaving it. An upper-case
// digest is refused.
bool is_input_artifact_id(std::string_view id) {
    return id.size() == 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Loaded {
    patch_record::Record record;
    // Digest of the patch text alone. It differs from the artifact id, which covers the whole
    // encoded record.
    std::string patch_sha256;
};

// Reads the record from the local disk (never through the world): size first, then bytes whose
// digest must be the id, then the record.
Result<Loaded> load_record(const std::filesystem::path& dir, const std::string& id) {
    if (!is_input_artifact_id(id)) return Error("invalid input artifact id");
    const std::filesystem::path file = artifacts::input_artifact_path(dir, id);
    struct stat st {};
    // Spares reading a file that is already too large. A failed stat is not reported here; the
    // read below then gives the answer.
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxStoredRecord)
        return Error("input artifact too large");
    // The cap is one byte above the limit, so the size check below can tell a file of exactly
    // 67108864 bytes, which passes, from one that grew past it after the stat.
    auto bytes = read_regular_file(file, kMaxStoredRecord + 1);
    if (!bytes) return std::move(bytes).error();
    if (bytes->size() > kMaxStoredRecord) return Error("input artifact too large");
    // Comes before decoding, so the decoder only sees bytes that hash to the id the caller named.
    // A truncated or edited file stops here.
    if (hash::sha256_hex(*bytes) != id) return Error("input artifact integrity check failed");
    Loaded loaded;
    loaded.record = QV_TRY(patch_record::decode(*bytes));
    loaded.patch_sha256 = hash::sha256_hex(loaded.record.patch);
    return loaded;
}

// The stored patch must still produce exactly the stored plan.
Result<std::vector<unified_patch::FilePatch>> check_plan(const patch_record::Record& record) {
    if (!utf8::is_valid(record.patch)) return Error("invalid patch encoding");
    auto files = QV_TRY(unified_patch::parse_patch(record.patch));
    // Files and targets are paired by position, so the counts must agree before record.targets[i]
    // is read. The same files in another order fail the path comparison below.
    if (files.size() != record.targets.size()) return Error("invalid artifact plan");
    for (std::size_t i = 0; i < files.size(); ++i) {
        const patch_record::Target& target = record.targets[i];
        // Both texts must be present because they are dereferenced below. A target stored without
        // a before or an after text is refused.
        if (files[i].path != target.path || !target.before || !target.after)
            return Error("artifact plan does not match patch");
        if (!utf8::is_valid(*target.before)) return Error("invalid source encoding");
        // Replays the patch in memory on the stored before text; the result must equal the stored
        // after text byte for byte. The workspace files are not read here.
        auto after = QV_TRY(unified_patch::apply_file_patch(files[i], *target.before));
        if (after != *target.after) return Error("artifact plan does not match patch");
    }
    return files;
}

kernel::ToolResult apply_failed(const std::string& text) { return tool_output("apply_patch: " + text, /*is_error=*/true); }

}  // namespace

ApplyPatchTool::ApplyPatchTool(shell::sensitive_path::SensitivePaths sensitive, world::WorldPtr world,
                               std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts)
    : FileWritingTool(std::move(world)), sensitive_(std::move(sensitive)), artifacts_(std::move(artifacts)) {}

std::string ApplyPatchTool::description() const {
    return "Apply a previously imported immutable patch by artifact_id and its exact file_paths manifest. Do not "
           "include patch text. All target contents must still match import-time bytes; otherwise no writes occur. "
           "dry_run validates without writes. Already-applied targets are detected on retry; mixed states are "
           "refused. Writes use the execution world's filesystem and attempt rollback on failure, reporting "
           "uncertain files rather than claiming OS-level atomicity.";
}

nlohmann::ordered_json ApplyPatchTool::input_schema() const {
    return nlohmann::ordered_json::parse(
        R"({"type":"object","properties":{"artifact_id":{"type":"string"},"file_paths":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":256},"dry_run":{"type":"boolean"}},"required":["artifact_id","file_paths"],"additionalProperties":false})");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<kernel::ToolResult> ApplyPatchTool::execute(std::string arguments,
                                                                    const kernel::ToolContext& context) {
    // Copied before the first suspension: context is a reference, and the coroutine frame keeps
    // only the reference, not the object.
    const std::filesystem::path working_dir = context.working_dir;
    const async::CancelToken cancel = context.cancel;
    const std::shared_ptr<kernel::ToolCallParts> parts = context.parts;
    auto args = apply_args(arguments);
    if (!args) co_return apply_failed(args.error().message());
    auto store = artifacts::input_artifact_dir(artifacts_.get());
    if (!store) co_return apply_failed(store.error().message());
    // The lambda owns its copies of the folder and the id, since it runs apart from this
    // coroutine. Reading and hashing up to 64 MiB would otherwise hold up the event loop.
    auto load = [dir = store->dir, id = args->artifact_id] { return load_record(dir, id); };
    auto loaded = co_await async::spawn_blocking(load);
    if (!loaded) co_return apply_failed(loaded.error().message());
    // Refers into loaded, which lives in this frame until the call ends; the commit plan points at
    // the same record.
    const patch_record::Record& record = loaded->record;

    auto root = co_await apply_patch::resolve_workspace_root(*world(), working_dir);
    if (!root) co_return apply_failed(root.error().message());
    // The roots are compared as path text, component by component, not by asking the file system
    // whether they are the same folder.
    if (record.version != patch_record::kRecordVersion || std::filesystem::path(record.root) != *root)
        co_return apply_failed("artifact belongs to a different workspace or version");
    std::vector<std::string> manifest;
    for (const auto& target : record.targets) manifest.push_back(target.path);
    // Length, order and spelling must all match: ["b", "a"] is refused for a record listing a and
    // then b.
    if (args->file_paths != manifest)
        co_return apply_failed("file_paths does not match the immutable artifact manifest; no files written");
    auto files = check_plan(record);
    if (!files) co_return apply_failed(files.error().message());

    std::vector<std::filesystem::path> resolved;
    for (const auto& target : record.targets) {
        auto path = co_await apply_patch::resolve_target(*world(), *root, target.path);
        if (!path) co_return apply_failed(path.error().message());
        // The policy test reads a tool call's JSON arguments, so the path is wrapped as
        // {"file_path": ...}. It gets the path as the record spells it, with the root as the base.
        nlohmann::ordered_json probe{{"file_path", target.path}};
        const bool sensitive = co_await shell::sensitive_path::call_touches_sensitive_path(
            sensitive_, json::dump_compact(probe), *root, *world());
        if (sensitive)
            co_return apply_failed(target.path +
                                   ": sensitive targets cannot be captured in patch artifacts; use explicitly "
                                   "approved per-file edits");
        resolved.push_back(std::move(*path));
    }
    // Locks are taken in sorted order so that overlapping calls cannot wait on each other in a
    // circle: one patch listing a, b and another listing b, a both ask for a first.
    std::vector<std::filesystem::path> sorted = resolved;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // Two record paths can resolve to one file, for example through a link; the list then shrinks
    // from 2 to 1. Going on would plan two writes to that file.
    if (sorted.size() != resolved.size()) co_return apply_failed("duplicate canonical targets");
    // Destroyed when the coroutine returns, so an early return gives back the locks already taken
    // and a full run keeps them through the commit.
    std::vector<AsyncMutexGuard> guards;
    for (const auto& path : sorted) {
        auto guard = co_await lock_file(path, cancel);
        if (!guard) co_return apply_failed("cancelled before commit");
        guards.push_back(std::move(*guard));
    }

    apply_patch::CommitPlan plan;
    // The plan carries plain pointers to the world, the record and the parsed files. The record
    // and files belong to this frame, so they must not be moved or reset before the commit has
    // answered.
    plan.world = world().get();
    plan.root = *root;
    plan.record = &record;
    plan.files = &*files;
    // The list in record order, not the sorted copy, so that entry i belongs to record.targets[i]
    // and files[i].
    plan.resolved = std::move(resolved);
    plan.file_paths = args->file_paths;
    plan.patch_sha256 = loaded->patch_sha256;
    // A dry run has passed the same checks and holds the same locks; only the commit step treats
    // it differently.
    plan.dry_run = args->dry_run;
    plan.cancel = cancel;
    // The callback shares ownership of parts, so it stays valid however long the plan keeps it.
    // Without parts, progress stays unset.
    if (parts) plan.progress = [parts](std::string_view line) { parts->progress(line); };
    auto result = co_await apply_patch::classify_and_commit(std::move(plan));
    if (!result) co_return apply_failed(result.error().message());
    co_return tool_output(std::move(*result), /*is_error=*/false);
}
#pragma GCC diagnostic pop

}  // namespace quorvel::capabilities::tools
