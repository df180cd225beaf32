// A git repository with the two patch tools over a session artifact folder beside it: patches are
// produced by git itself, imported and applied through the tools.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/tools/apply_patch_tool.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/import_patch_tool.hpp"
#include "config/product_dirs.hpp"
#include "platform/git_runner.hpp"
#include "support/command_output.hpp"
#include "support/git_repo.hpp"

namespace quorvel::testing {

class PatchWorkspace {
public:
    explicit PatchWorkspace(capabilities::world::WorldPtr world = capabilities::tools::new_unfenced_world())
        : repo(scratch / "repo"), artifacts(scratch / "artifacts") {
        init_git_repo(repo);
        auto provider = capabilities::tools::artifacts::ArtifactStoreProvider::fixed(
            capabilities::tools::artifacts::SessionArtifactStore{artifacts});
        const capabilities::shell::sensitive_path::SensitivePaths sensitive(config::ProductDirs{});
        import_tool = std::make_shared<capabilities::tools::ImportPatchTool>(sensitive, world, provider);
        apply_tool = std::make_shared<capabilities::tools::ApplyPatchTool>(sensitive, world, provider);
    }

    // Commits `files` (path, contents) so that later edits show in `git diff`.
    void commit(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [path, contents] : files) write_text(repo / path, contents);
        run_in(repo, "git add -A && git commit -q -m files");
    }
    // The `git diff` of the working tree against the index, written to `name` outside the
    // repository; the working tree is then reset so the patch applies.
    std::filesystem::path diff_and_reset(const std::string& name = "change.patch") {
        auto out = platform::run_git(platform::GitCommand{repo, {"diff", "--no-color", "--no-ext-diff"}, {}});
        EXPECT_TRUE(out && out->succeeded());
        const std::filesystem::path at = scratch / name;
        write_text(at, out ? out->out : "");
        run_in(repo, "git checkout -q -- .");
        return at;
    }

    kernel::ToolResult call(kernel::AgentTool& tool, const nlohmann::ordered_json& arguments,
                            const std::filesystem::path& cwd = {}) {
        kernel::ToolContext context{cwd.empty() ? repo : cwd, nullptr, async::CancelToken()};
        return runtime.block_on(tool.execute(arguments.dump(), context));
    }
    kernel::ToolResult import(const std::filesystem::path& patch) {
        return call(*import_tool, {{"file_path", patch.string()}});
    }
    // Imports and answers the summary; the test fails on a refusal.
    nlohmann::ordered_json import_ok(const std::filesystem::path& patch) {
        auto result = import(patch);
        EXPECT_FALSE(result.is_error) << result.output;
        return result.is_error ? nlohmann::ordered_json::object() : nlohmann::ordered_json::parse(result.output);
    }
    kernel::ToolResult apply(const nlohmann::ordered_json& summary, bool dry_run = false) {
        nlohmann::ordered_json args{{"artifact_id", summary["artifact_id"]}, {"file_paths", summary["file_paths"]}};
        if (dry_run) args["dry_run"] = true;
        return call(*apply_tool, args);
    }
    std::filesystem::path record_file(const std::string& id) const {
        return capabilities::tools::artifacts::input_artifact_path(artifacts, id);
    }
    static std::string sha256sum(const std::filesystem::path& file) {
        return command_output("sha256sum '" + file.string() + "'").substr(0, 64);
    }

    async::Runtime runtime;
    ScratchDir scratch;
    std::filesystem::path repo;
    std::filesystem::path artifacts;
    std::shared_ptr<capabilities::tools::ImportPatchTool> import_tool;
    std::shared_ptr<capabilities::tools::ApplyPatchTool> apply_tool;
};

}  // namespace quorvel::testing
