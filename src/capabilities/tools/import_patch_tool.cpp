// The import_patch tool.
#include "capabilities/tools/import_patch_tool.hpp"

#include <nlohmann/json.hpp>

#include "capabilities/tools/apply_patch_guards.hpp"
#include "capabilities/tools/patch_import.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::tools {

namespace {

// Reads the patch file a call names and passes its bytes to the preflight that stores them,
// returning a text summary. execute goes through its refusals in order: arguments, cancellation,
// size on disk, the read, the artifact directory, and a check of the bytes. A failed step ends the
// call through import_failed, which adds the tool's name and the error flag, so
// preflight_and_store runs only when the earlier steps have passed.
kernel::ToolResult import_failed(const std::string& text) { return tool_output("import_patch: " + text, /*is_error=*/true); }

// Fields other than file_path are refused before the record is opened, in line with
// additionalProperties being false in the schema.
Result<std::string> import_patch_path(std::string_view text) {
    const auto value = QV_TRY(tool_args::parse(text));
    QV_TRY(tool_args::refuse_unknown_fields(value, {"file_path"}));
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "Args", {"file_path"}, 1));
    return r.string("file_path");
}

}  // namespace

ImportPatchTool::ImportPatchTool(shell::sensitive_path::SensitivePaths sensitive, world::WorldPtr world,
                                 std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts)
    : WorldTool(std::move(world)), sensitive_(std::move(sensitive)), artifacts_(std::move(artifacts)) {}

std::string ImportPatchTool::description() const {
    return "Import an explicitly provided UTF-8 unified-diff file without re-emitting its body. Returns a "
           "session-owned immutable artifact ID, full SHA-256, and file_paths manifest. Supports exact updates to "
           "existing regular text files; additions, deletions, renames, binary patches and mode changes are refused. "
           "Use apply_patch with the returned ID and manifest. Never reconstruct a user's large patch with write_file "
           "or shell heredocs.";
}

nlohmann::ordered_json ImportPatchTool::input_schema() const {
    return nlohmann::ordered_json::parse(
        R"({"type":"object","properties":{"file_path":{"type":"string"}},"required":["file_path"],"additionalProperties":false})");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<kernel::ToolResult> ImportPatchTool::execute(std::string arguments,
                                                                     const kernel::ToolContext& context) {
    namespace pi = patch_import;
    // Copied out of context before the first await, so the coroutine does not read the caller's
    // reference after it has been suspended.
    const std::filesystem::path working_dir = context.working_dir;
    const async::CancelToken cancel = context.cancel;
    const std::shared_ptr<kernel::ToolCallParts> parts = context.parts;
    auto path = import_patch_path(arguments);
    if (!path) co_return import_failed(path.error().message());
    if (auto live = apply_patch::ensure_not_cancelled(cancel); !live) co_return import_failed(live.error().message());
    const std::filesystem::path patch_file = resolve_tool_path(*path, working_dir);
    auto stat = co_await world()->stat(patch_file);
    if (!stat) co_return import_failed(stat.error().message);
    // The size is tested before the read so that a file reported as too large is not loaded; one
    // of exactly kMaxPatchBytes passes.
    if (stat->size > pi::kMaxPatchBytes) co_return import_failed(std::string(pi::kPatchTooLarge));
    auto bytes = co_await world()->read(patch_file);
    if (!bytes) co_return import_failed(bytes.error().message);
    auto store = artifacts::input_artifact_dir(artifacts_.get());
    if (!store) co_return import_failed(store.error().message());
    // Asked again because a cancel may have arrived during the stat or the read, and the storing
    // step is close.
    if (auto live = apply_patch::ensure_not_cancelled(cancel); !live) co_return import_failed(live.error().message());
    if (auto checked = pi::check_patch_bytes(*bytes); !checked) co_return import_failed(checked.error().message());

    pi::ImportRequest request;
    // World and policy are passed as raw pointers, so this tool has to stay alive until the
    // preflight has ended.
    request.world = world().get();
    request.sensitive = &sensitive_;
    request.working_dir = working_dir;
    request.artifact_dir = store->dir;
    request.cancel = cancel;
    // Without parts no progress callback is set; otherwise the lambda holds its own share of them,
    // so they live as long as the callback does.
    if (parts) request.progress = [parts](std::string_view line) { parts->progress(line); };
    auto summary = co_await pi::preflight_and_store(std::move(request), std::move(*bytes));
    if (!summary) co_return import_failed(summary.error().message());
    co_return tool_output(std::move(*summary), /*is_error=*/false);
}
#pragma GCC diagnostic pop

}  // namespace quorvel::capabilities::tools
