// import_patch and apply_patch in a real git repository: ids that sha256sum confirms, dry runs,
// repeats, conflicts, mixed states, links swapped in, limits, failing writes and forged records.
#include <gtest/gtest.h>

#include <atomic>

#include "base/async/timer.hpp"
#include "capabilities/tools/file_locks.hpp"
#include "capabilities/tools/patch_record.hpp"
#include "capabilities/support/forwarding_world.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "patch_workspace.hpp"

namespace quorvel::capabilities::tools {
namespace {

using PatchJson = nlohmann::ordered_json;
using quorvel::testing::PatchWorkspace;

// Both ends are included, so lines(1, 4) gives four lines and lines(6, 10) gives five. When from
// is greater than to, the result is empty.
std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

// Two files of ten lines each, changed by git in one patch.
std::filesystem::path two_file_patch(PatchWorkspace& ws) {
    ws.commit({{"src/a.txt", lines(1, 10)}, {"src/b.txt", lines(1, 10)}});
    quorvel::testing::write_text(ws.repo / "src/a.txt", lines(1, 4) + "changed a\n" + lines(6, 10));
    quorvel::testing::write_text(ws.repo / "src/b.txt", lines(1, 9) + "changed b\n");
    return ws.diff_and_reset();
}

// Walks one patch through its whole life: import, a second import, a dry run, the real apply and
// then repeats. The steps build on each other, so their order cannot be changed freely.
TEST(PatchTools, ImportDryRunApplyAndRepeat) {
    PatchWorkspace ws;
    const auto patch = two_file_patch(ws);
    const PatchJson summary = ws.import_ok(patch);
    ASSERT_FALSE(summary.empty());
    // Two different digests are in play. patch_sha256 covers the patch file as given, while
    // artifact_id covers the stored record, which is why each is compared with sha256sum of its
    // own file.
    EXPECT_EQ(summary["patch_sha256"], PatchWorkspace::sha256sum(patch));
    const std::string id = summary["artifact_id"];
    EXPECT_EQ(id, PatchWorkspace::sha256sum(ws.record_file(id)));
    // The dumped text is compared instead of the parsed values, so the order of the keys is
    // checked as well.
    EXPECT_EQ(summary.dump(), PatchJson({{"artifact_id", id},
                                    {"patch_sha256", summary["patch_sha256"]},
                                    {"file_paths", {"src/a.txt", "src/b.txt"}},
                                    {"files", 2},
                                    {"hunks", 2},
                                    {"status", "imported_and_preflighted"},
                                    {"next", "apply_patch with this artifact_id and exact file_paths; never output "
                                             "the patch body"}})
                                  .dump());
    // A .gitignore holding just "*" hides everything in its folder from git, itself included, so
    // stored records do not show up as untracked files.
    EXPECT_EQ(quorvel::testing::command_output("cat '" + (ws.artifacts / ".gitignore").string() + "'"), "*\n");
    EXPECT_EQ(ws.import_ok(patch)["artifact_id"], id);  // the same patch stores the same record

    auto dry = ws.apply(summary, /*dry_run=*/true);
    EXPECT_FALSE(dry.is_error);
    EXPECT_EQ(dry.output, R"({"status":"validated","file_paths":["src/a.txt","src/b.txt"]})");
    // An empty porcelain status means that the dry run changed no tracked file and left no
    // untracked one behind.
    EXPECT_EQ(quorvel::testing::command_output("cd '" + ws.repo.string() + "' && git status --porcelain"), "");

    auto applied = ws.apply(summary);
    ASSERT_FALSE(applied.is_error) << applied.output;
    EXPECT_EQ(applied.output, R"({"status":"applied","file_paths":["src/a.txt","src/b.txt"],"patch_sha256":")" +
                                  std::string(summary["patch_sha256"]) + "\"}");
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / "src/a.txt"), lines(1, 4) + "changed a\n" + lines(6, 10));
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / "src/b.txt"), lines(1, 9) + "changed b\n");

    // Once the files hold the patched text, a repeat succeeds without being an error. A dry run
    // then also answers "already_applied" and not "validated", so the state of the files decides
    // the status before the dry_run flag does.
    for (bool dry_run : {false, true}) {
        auto again = ws.apply(summary, dry_run);
        EXPECT_FALSE(again.is_error);
        EXPECT_EQ(again.output, R"({"status":"already_applied","file_paths":["src/a.txt","src/b.txt"]})");
    }
}

TEST(PatchTools, ChangedAndMixedTargetsAreConflictsThatWriteNothing) {
    PatchWorkspace ws;
    const auto patch = two_file_patch(ws);
    const PatchJson summary = ws.import_ok(patch);
    const std::string edited_a = lines(1, 4) + "someone else\n" + lines(6, 10);
    quorvel::testing::write_text(ws.repo / "src/a.txt", edited_a);
    auto conflict = ws.apply(summary);
    EXPECT_TRUE(conflict.is_error);
    const std::string message =
        "targets changed or patch is only partly applied; no files written. Review and re-import; never blindly retry";
    EXPECT_EQ(conflict.output,
              "apply_patch: " +
                  PatchJson({{"status", "conflict"},
                        {"diagnostics",
                         {"src/a.txt:2: hunk 1 conflicts with current content (expected 7 source lines); no files "
                          "written"}},
                        {"already_applied", PatchJson::array()},
                        {"unchanged", {"src/b.txt"}},
                        {"file_paths", {"src/a.txt", "src/b.txt"}},
                        {"written", PatchJson::array()},
                        {"message", message}})
                      .dump());
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / "src/a.txt"), edited_a);

    // One target applied, the other still as imported: a mixed state is refused too.
    quorvel::testing::run_in(ws.repo, "git checkout -q -- . && git apply '" + patch.string() + "' && git checkout -q -- src/b.txt");
    // The git commands reset both files, apply the patch to both and then reset b.txt alone. That
    // leaves a.txt with its patched bytes and b.txt with its original ones.
    auto mixed = ws.apply(summary);
    EXPECT_TRUE(mixed.is_error);
    // Errors start with the tool's name, so the "apply_patch: " prefix is cut off before the rest
    // is parsed as JSON. The same prefix is the 13 characters skipped by the later substr call.
    const PatchJson mixed_result = PatchJson::parse(mixed.output.substr(std::string("apply_patch: ").size()));
    EXPECT_EQ(mixed_result["already_applied"], PatchJson({"src/a.txt"}));
    EXPECT_EQ(mixed_result["unchanged"], PatchJson({"src/b.txt"}));
    // Both files are in a known state, before or after the patch, so there is no single file to
    // complain about. The mixture itself is the conflict.
    EXPECT_EQ(mixed_result["diagnostics"], PatchJson::array());

    // A target whose hunks still apply but whose bytes moved on is named as such.
    quorvel::testing::run_in(ws.repo, "git checkout -q -- . && echo extra >> src/b.txt");
    auto moved = PatchJson::parse(ws.apply(summary).output.substr(13));
    EXPECT_EQ(moved["diagnostics"], PatchJson({"src/b.txt: contents differ from import-time source"}));
}

TEST(PatchTools, TargetsThatMovedAfterImportStopBeforeAnyWrite) {
    PatchWorkspace ws;
    const auto patch = two_file_patch(ws);
    const PatchJson summary = ws.import_ok(patch);
    const std::string b_before = quorvel::testing::TempTree::slurp(ws.repo / "src/b.txt");

    // A link swapped in for a target, even one pointing at identical bytes, is refused.
    std::filesystem::rename(ws.repo / "src/a.txt", ws.scratch / "a.txt");
    // The original file now sits outside the repository and the link leads to it, so reading
    // through src/a.txt would return exactly the imported bytes. Only a check on the path itself
    // can refuse this.
    std::filesystem::create_symlink(ws.scratch / "a.txt", ws.repo / "src/a.txt");
    auto swapped = ws.apply(summary);
    EXPECT_EQ(swapped.output, "apply_patch: src/a.txt: symlink or path escape refused");
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.scratch / "a.txt"), lines(1, 10));

    // A deleted target ends with the world's read error, not a conflict.
    std::filesystem::remove(ws.repo / "src/a.txt");
    // The remove above took away the link and not the file it pointed to, so src/a.txt is now
    // simply missing.
    auto deleted = ws.apply(summary);
    EXPECT_TRUE(deleted.is_error);
    // Just the tool prefix and the absence of "conflict" are checked, because the rest of the
    // message comes from the world's read error.
    EXPECT_NE(deleted.output.find("apply_patch: "), std::string::npos);
    EXPECT_EQ(deleted.output.find("conflict"), std::string::npos) << deleted.output;
    // b.txt was still a valid target in both calls. That it is unchanged shows that a bad target
    // stops the whole apply and not merely its own file.
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / "src/b.txt"), b_before);
}

TEST(PatchTools, RecordChecksRefuseForeignIdsManifestsAndWorkspaces) {
    PatchWorkspace ws;
    const auto patch = two_file_patch(ws);
    const PatchJson summary = ws.import_ok(patch);
    const std::string id = summary["artifact_id"];
    std::string upper = id;
    // The cast to unsigned char is needed because toupper has undefined behaviour for negative
    // char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        PatchJson args;
        // Empty in every row but "other workspace", which runs the call from another folder.
        std::filesystem::path cwd;
        std::string output;
    };
    const auto other_dir = ws.scratch / "elsewhere";
    // The folder has to exist, so that the refusal comes from the workspace check and not from a
    // missing directory.
    std::filesystem::create_directories(other_dir);
    const PatchJson paths = summary["file_paths"];
    // The file_paths list must equal the one in the record in content and in order, so swapping,
    // dropping or adding a path gives the same refusal. The short id has 63 characters instead of
    // 64, and the uppercase one has the right length but the wrong letter case.
    const std::vector<Case> cases = {
        {"uppercase id", {{"artifact_id", upper}, {"file_paths", paths}}, {}, "apply_patch: invalid input artifact id"},
        {"short id", {{"artifact_id", id.substr(1)}, {"file_paths", paths}}, {}, "apply_patch: invalid input artifact id"},
        {"reordered manifest", {{"artifact_id", id}, {"file_paths", {"src/b.txt", "src/a.txt"}}}, {},
         "apply_patch: file_paths does not match the immutable artifact manifest; no files written"},
        {"missing path", {{"artifact_id", id}, {"file_paths", {"src/a.txt"}}}, {},
         "apply_patch: file_paths does not match the immutable artifact manifest; no files written"},
        {"extra path", {{"artifact_id", id}, {"file_paths", {"src/a.txt", "src/b.txt", "src/c.txt"}}}, {},
         "apply_patch: file_paths does not match the immutable artifact manifest; no files written"},
        {"other workspace", {{"artifact_id", id}, {"file_paths", paths}}, other_dir,
         "apply_patch: artifact belongs to a different workspace or version"},
        {"unknown field", {{"artifact_id", id}, {"file_paths", paths}, {"force", true}}, {},
         "apply_patch: unknown field `force`, expected one of `artifact_id`, `file_paths`, `dry_run`"},
    };
    // These calls need the record intact, so they run before it is edited below.
    for (const Case& c : cases) EXPECT_EQ(ws.call(*ws.apply_tool, c.args, c.cwd).output, c.output) << c.name;

    // A record edited by hand no longer matches its name.
    const auto record = ws.record_file(id);
    std::string bytes = quorvel::testing::TempTree::slurp(record);
    // The replacement has the same 11 characters in length, so the size of the record gives
    // nothing away. The expected error is the integrity one and not a version mismatch, which
    // means that the bytes are checked against the name before the version matters.
    bytes.replace(bytes.find("\"version\":1"), 11, "\"version\":2");
    std::filesystem::permissions(record, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    quorvel::testing::write_text(record, bytes);
    EXPECT_EQ(ws.apply(summary).output, "apply_patch: input artifact integrity check failed");
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / "src/a.txt"), lines(1, 10));

    // x.patch is not created in this test, so the unknown field has to be refused before the file
    // is looked for.
    auto extra = ws.call(*ws.import_tool, {{"file_path", "x.patch"}, {"dry_run", true}});
    EXPECT_EQ(extra.output, "import_patch: unknown field `dry_run`, expected `file_path`");
}

// A record whose name matches its bytes but that import never made: apply re-runs the
// sensitive-target test instead of trusting whoever wrote it.
TEST(PatchTools, ForgedRecordForASensitiveTargetIsRefusedAtApply) {
    PatchWorkspace ws;
    // The file on disk must match the "before" text of the record built below. Otherwise apply
    // could refuse for a conflict and the sensitive-target test would go unproven.
    ws.commit({{".env", "TOKEN=old\n"}});
    patch_record::Record record;
    // The record names this workspace as its root, because a record from another one is refused
    // for that reason alone.
    record.root = ws.repo.string();
    // The patch text and the two images in the target describe the same change, from TOKEN=old to
    // TOKEN=new, so the record is consistent in itself.
    record.patch = "--- a/.env\n+++ b/.env\n@@ -1 +1 @@\n-TOKEN=old\n+TOKEN=new\n";
    record.targets.push_back({".env", std::string("TOKEN=old\n"), std::string("TOKEN=new\n")});
    auto encoded = patch_record::encode(record);
    ASSERT_TRUE(encoded);
    // Storing through the ordinary function gives the record an id that fits its bytes, so the
    // integrity check passes and apply goes on to look at the target.
    auto id = artifacts::store_input_artifact(ws.artifacts, *encoded);
    ASSERT_TRUE(id);
    auto result = ws.call(*ws.apply_tool, {{"artifact_id", *id}, {"file_paths", {".env"}}});
    EXPECT_EQ(result.output,
              "apply_patch: .env: sensitive targets cannot be captured in patch artifacts; use explicitly approved "
              "per-file edits");
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / ".env"), "TOKEN=old\n");

    // The same target is refused on the way in as well. Here an ordinary git diff goes through
    // import, and the message differs from the one above only in the tool's name.
    quorvel::testing::write_text(ws.repo / ".env", "TOKEN=new\n");
    const auto patch = ws.diff_and_reset();
    EXPECT_EQ(ws.import(patch).output,
              "import_patch: .env: sensitive targets cannot be captured in patch artifacts; use explicitly approved "
              "per-file edits");
}

// Fails the write of one chosen file, leaving the file as it was.
class FailingWriteWorld final : public quorvel::testing::ForwardingWorld {
public:
    FailingWriteWorld(world::WorldPtr inner, std::string failing_name)
        : ForwardingWorld(std::move(inner)), failing_(std::move(failing_name)) {}
    async::Task<world::WorldResult<void>> write(std::filesystem::path p, std::string bytes) const override {
        // The comparison uses the bare file name, so a file of that name in any folder would fail.
        // It must run before p is moved from.
        if (p.filename() == failing_) {
            // write is not a coroutine here, so the error has to be wrapped in a task of its own.
            // The lambda is called at once and captures nothing, so the task does not depend on
            // the lambda object, which is gone when this statement ends.
            return []() -> async::Task<world::WorldResult<void>> {
                co_return world::WorldError{world::WorldErrorKind::Io, "disk full (os error 28)"};
            }();
        }
        return inner()->write(std::move(p), std::move(bytes));
    }

private:
    std::string failing_;
};

// Four files are used so that each outcome appears: a.txt and b.txt are written and put back,
// c.txt fails, and d.txt is not reached. The rollback can succeed because this world refuses
// writes of c.txt alone.
TEST(PatchTools, AFailedThirdWriteRollsBackTheFirstTwo) {
    PatchWorkspace ws(std::make_shared<FailingWriteWorld>(new_unfenced_world(), "c.txt"));
    ws.commit({{"a.txt", lines(1, 3)}, {"b.txt", lines(1, 3)}, {"c.txt", lines(1, 3)}, {"d.txt", lines(1, 3)}});
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        quorvel::testing::write_text(ws.repo / name, lines(1, 2) + "new\n");
    const auto patch = ws.diff_and_reset();
    const PatchJson summary = ws.import_ok(patch);
    auto failed = ws.apply(summary);
    EXPECT_TRUE(failed.is_error);
    // The failing file leads restored_or_unchanged, followed by the written ones in reverse order.
    // d.txt stands apart under not_attempted, as no write of it was tried.
    EXPECT_EQ(failed.output, "apply_patch: " + PatchJson({{"status", "failed"},
                                                      {"file", "c.txt"},
                                                      {"error", "disk full (os error 28)"},
                                                      {"restored_or_unchanged", {"c.txt", "b.txt", "a.txt"}},
                                                      {"uncertain", PatchJson::array()},
                                                      {"not_attempted", {"d.txt"}},
                                                      {"retry", "verify current states first; never blindly reapply"}})
                                                    .dump());
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / name), lines(1, 3)) << name;
}

// A patch replacing one line of `size` bytes (with its newline), padded so the whole patch text
// is exactly `patch_size` bytes.
std::string sized_patch(const std::string& path, std::size_t line_size, std::size_t patch_size, std::string& before) {
    // The removed line is handed back through the reference, because the caller must commit
    // exactly this text for the hunk to match. With its newline it is line_size bytes long.
    before = std::string(line_size - 1, 'a') + "\n";
    const std::string head = "--- a/" + path + "\n+++ b/" + path + "\n@@ -1 +1 @@\n-" + before + "+";
    // The 1 stands for the final newline. For big.txt with a 3 MiB line, head is 3145770 bytes, so
    // an 8388608-byte patch gets 5242837 filler bytes. patch_size must be larger than head.size(),
    // or this unsigned subtraction wraps around.
    const std::size_t added = patch_size - head.size() - 1;
    return head + std::string(added, 'b') + "\n";
}

TEST(PatchTools, SizeAndCountLimitsHoldAtTheirEdges) {
    PatchWorkspace ws;
    constexpr std::size_t kEight = 8u << 20;
    std::string before;
    // Before and after together are about 8 MiB, half the combined image limit, so the size of the
    // patch file is the only limit this case comes close to.
    const std::string exact = sized_patch("big.txt", 3u << 20, kEight, before);
    // This must follow the call above, which fills in the text to commit.
    ws.commit({{"big.txt", before}});
    quorvel::testing::write_text(ws.scratch / "exact.patch", exact);
    EXPECT_FALSE(ws.import(ws.scratch / "exact.patch").is_error);
    // One byte more, 8388609, is refused. The call fills before again, but with the same text
    // because the line size has not changed.
    quorvel::testing::write_text(ws.scratch / "over.patch", sized_patch("big.txt", 3u << 20, kEight + 1, before));
    EXPECT_EQ(ws.import(ws.scratch / "over.patch").output, "import_patch: patch exceeds 8 MiB import limit");

    // Before and after images of two 4 MiB files: exactly 16 MiB passes, one byte more does not.
    const std::string quarter(4u << 20, 'a');  // two decimal digits per byte keep the record under 64 MiB
    // Both patches replace the five letters "first". With grow at 0 the new line is also five
    // letters long and the file sizes stay the same, while with grow at 1 the after image of y.txt
    // is one byte longer.
    auto image_patch = [&](std::size_t grow) {
        std::string text;
        for (const char* name : {"x.txt", "y.txt"}) {
            const std::string n(name);
            text += "--- a/" + n + "\n+++ b/" + n + "\n@@ -1 +1 @@\n-first\n+" +
                    (n == "y.txt" ? std::string(5 + grow, 'F') : "FIRST") + "\n";
        }
        return text;
    };
    // "first\n" takes 6 bytes and substr(6) drops 6 from the filler, so each file is exactly
    // 4194304 bytes. Two files with two images each make 16777216 bytes, the limit itself, and the
    // second patch makes 16777217.
    ws.commit({{"x.txt", "first\n" + quarter.substr(6)}, {"y.txt", "first\n" + quarter.substr(6)}});
    quorvel::testing::write_text(ws.scratch / "images.patch", image_patch(0));
    auto at_limit = ws.import(ws.scratch / "images.patch");
    EXPECT_FALSE(at_limit.is_error) << at_limit.output;
    quorvel::testing::write_text(ws.scratch / "images_over.patch", image_patch(1));
    EXPECT_EQ(ws.import(ws.scratch / "images_over.patch").output,
              "import_patch: combined before/after images exceed 16 MiB limit");

    std::string many;
    // Numbering starts at 0, so f0 to f256 are 257 files, one over the limit. None of them was
    // created in this test, so the count has to be refused before the missing targets are.
    for (int i = 0; i < 257; ++i) many += "--- a/f" + std::to_string(i) + "\n+++ b/f" + std::to_string(i) + "\n@@ -1 +1 @@\n-a\n+b\n";
    quorvel::testing::write_text(ws.scratch / "many.patch", many);
    EXPECT_EQ(ws.import(ws.scratch / "many.patch").output, "import_patch: patch exceeds 256-file limit");
}

TEST(PatchTools, ImportRefusalsStoreNothing) {
    PatchWorkspace ws;
    // The explicit length of 4 keeps the zero byte in the content. Built from the literal alone,
    // the string would end after "a".
    ws.commit({{"a.txt", lines(1, 3)}, {"bin.dat", std::string("a\0b\n", 4)}});
    std::filesystem::create_symlink(ws.repo / "a.txt", ws.repo / "link.txt");
    struct Case {
        const char* name;
        std::string patch;
        std::string output;
    };
    // The binary patch is also built with an explicit length, 12 characters of header line and one
    // zero byte. The byte 0xff cannot occur in UTF-8 at all. The git binary patch is valid text
    // but has no "---" and "+++" lines, hence the missing header.
    const std::vector<Case> cases = {
        {"stale hunk", "--- a/a.txt\n+++ b/a.txt\n@@ -2 +2 @@\n-nope\n+x\n",
         "import_patch: a.txt:2: hunk 1 conflicts with current content (expected 1 source lines); no files written"},
        {"link target", "--- a/link.txt\n+++ b/link.txt\n@@ -1 +1 @@\n-line 1\n+x\n",
         "import_patch: link.txt: symlink or path escape refused"},
        {"letter case", "--- a/A.txt\n+++ b/A.txt\n@@ -1 +1 @@\n-line 1\n+x\n", ""},
        {"binary target", "--- a/bin.dat\n+++ b/bin.dat\n@@ -1 +1 @@\n-a\n+x\n",
         "import_patch: bin.dat: binary targets are unsupported"},
        {"binary patch", std::string("--- a/a.txt\n\0", 13), "import_patch: binary patch content is unsupported"},
        {"not UTF-8", "--- a/a.txt\n\xff\n", "import_patch: patch must be UTF-8"},
        {"git binary patch", "diff --git a/a.txt b/a.txt\nindex 1..2 100644\nGIT binary patch\n",
         "import_patch: missing file header"},
    };
    for (const Case& c : cases) {
        quorvel::testing::write_text(ws.scratch / "case.patch", c.patch);
        auto result = ws.import(ws.scratch / "case.patch");
        EXPECT_TRUE(result.is_error) << c.name;
        // An empty output means that any error will do. The "letter case" row uses this because
        // A.txt may or may not open a.txt, depending on the file system.
        if (!c.output.empty()) EXPECT_EQ(result.output, c.output) << c.name;
    }
    // Checked after the loop, so it covers all the refusals at once. The exists test guards
    // is_empty, which throws when the folder is missing.
    EXPECT_FALSE(std::filesystem::exists(ws.artifacts / "inputs") &&
                 !std::filesystem::is_empty(ws.artifacts / "inputs"));
    auto missing = ws.import(ws.scratch / "absent.patch");
    EXPECT_TRUE(missing.is_error);
    // A patch file that cannot be found must not be reported as one that is too large.
    EXPECT_EQ(missing.output.find("8 MiB"), std::string::npos) << missing.output;
}

TEST(PatchTools, ASessionWithoutInputArtifactsRefusesBothTools) {
    PatchWorkspace ws;
    const shell::sensitive_path::SensitivePaths sensitive(config::ProductDirs{});
    // The tools of the workspace have a store, so both are built again here with a provider that
    // holds none.
    auto none = artifacts::ArtifactStoreProvider::fixed(std::nullopt);
    ImportPatchTool import_tool(sensitive, new_unfenced_world(), none);
    ApplyPatchTool apply_tool(sensitive, new_unfenced_world(), none);
    quorvel::testing::write_text(ws.scratch / "p.patch", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n");
    EXPECT_EQ(ws.call(import_tool, {{"file_path", (ws.scratch / "p.patch").string()}}).output,
              "import_patch: input artifacts are unavailable for this session");
    // The id is 64 lowercase hex digits and so well formed. It cannot be refused for its shape,
    // which leaves the absent store as the reason.
    EXPECT_EQ(ws.call(apply_tool, {{"artifact_id", std::string(64, 'a')}, {"file_paths", {"x"}}}).output,
              "apply_patch: input artifacts are unavailable for this session");
}

}  // namespace
}  // namespace quorvel::capabilities::tools

namespace quorvel::capabilities::tools {
namespace {

class PatchProgressLines final : public kernel::ToolCallParts {
public:
    // The text arrives as a view that need not outlive the call, so each line is copied into a
    // string.
    void progress(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

// One list of progress lines is shared by three calls: the import, an apply that is cancelled
// while it waits, and an apply that succeeds.
TEST(PatchTools, ProgressNamesEachTargetAndALockWaitCanBeCancelled) {
    PatchWorkspace ws;
    const auto patch = two_file_patch(ws);
    auto parts = std::make_shared<PatchProgressLines>();
    kernel::ToolContext context{ws.repo, parts, async::CancelToken()};
    auto imported = ws.runtime.block_on(
        ws.import_tool->execute(PatchJson{{"file_path", patch.string()}}.dump(), context));
    ASSERT_FALSE(imported.is_error) << imported.output;
    const PatchJson summary = PatchJson::parse(imported.output);
    const std::string apply_args = PatchJson{{"artifact_id", summary["artifact_id"]}, {"file_paths", summary["file_paths"]}}.dump();

    // Another writer holds b.txt's lock: the call waits, and its cancellation ends it unwritten.
    auto held = file_edit_lock(ws.repo / "src/b.txt");
    ASSERT_TRUE(ws.runtime.block_on(held->lock(async::CancelToken())));
    const async::CancelToken cancel;
    kernel::ToolContext waiting{ws.repo, parts, cancel};
    // The lambda captures the token and is a coroutine, so its captures live in the lambda object
    // and not in the coroutine frame. Keeping it in a named variable holds them alive across the
    // 50 ms sleep. Calling a temporary lambda here would leave the resumed task reading a
    // destroyed object.
    auto cancel_soon = [cancel]() -> async::Task<void> {
        co_await async::sleep_for(std::chrono::milliseconds(50));
        cancel.cancel();
    };
    // The task has to be spawned before the apply below blocks this thread, or nothing would end
    // the wait.
    ws.runtime.spawn(cancel_soon());
    auto refused = ws.runtime.block_on(ws.apply_tool->execute(apply_args, waiting));
    EXPECT_EQ(refused.output, "apply_patch: cancelled before commit");
    // Without this unlock the next apply would wait for b.txt with a token that nobody cancels.
    held->unlock();
    // The lock of a.txt was free, yet the file is unchanged. Locks must therefore be held for all
    // targets before the first one is written.
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / "src/a.txt"), lines(1, 10));

    auto applied = ws.runtime.block_on(ws.apply_tool->execute(apply_args, context));
    ASSERT_FALSE(applied.is_error) << applied.output;
    // The whole list is compared, so order and count matter. Had the cancelled apply reported any
    // target as being applied, its lines would appear here as extras. The position in "1/2" counts
    // from 1.
    EXPECT_EQ(parts->lines, (std::vector<std::string>{"Preflighting patch target: src/a.txt",
                                                      "Preflighting patch target: src/b.txt",
                                                      "Applying patch file 1/2: src/a.txt",
                                                      "Applying patch file 2/2: src/b.txt"}));
}

}  // namespace
}  // namespace quorvel::capabilities::tools

namespace quorvel::capabilities::tools {
namespace {

TEST(PatchTools, ToolFactsAndSchemas) {
    PatchWorkspace ws;
    const ImportPatchTool& import_tool = *ws.import_tool;
    const ApplyPatchTool& apply_tool = *ws.apply_tool;
    // Schemas are compared as dumped text, so the order of the keys is fixed along with their
    // content.
    EXPECT_EQ(import_tool.input_schema().dump(),
              R"({"type":"object","properties":{"file_path":{"type":"string"}},"required":["file_path"],)"
              R"("additionalProperties":false})");
    // The maxItems value of 256 agrees with the file limit that import enforces, so any importable
    // patch has a manifest that fits the schema.
    EXPECT_EQ(apply_tool.input_schema().dump(),
              R"({"type":"object","properties":{"artifact_id":{"type":"string"},"file_paths":{"type":"array",)"
              R"("items":{"type":"string"},"minItems":1,"maxItems":256},"dry_run":{"type":"boolean"}},)"
              R"("required":["artifact_id","file_paths"],"additionalProperties":false})");
    // These are import arguments, and they are passed to the apply tool too. Its answers below
    // must hold even for arguments it could not run.
    const std::string args = R"({"file_path":"x.patch"})";
    // Import only reads and may run beside other calls; apply writes and never overlaps.
    EXPECT_FALSE(import_tool.is_mutating(args));
    EXPECT_TRUE(import_tool.is_read_only());
    EXPECT_TRUE(import_tool.is_parallel_safe(args));
    EXPECT_TRUE(apply_tool.is_mutating(args));
    EXPECT_FALSE(apply_tool.is_read_only());
    EXPECT_FALSE(apply_tool.is_parallel_safe(args));
    // The key is the full argument text for both tools, so two calls with different arguments get
    // different permission keys.
    EXPECT_EQ(import_tool.permission_key(args), args);
    EXPECT_EQ(apply_tool.permission_key(args), args);
    // Just the opening of one description and the ending of the other are fixed, so the text
    // between can change without breaking this test.
    EXPECT_TRUE(import_tool.description().starts_with("Import an explicitly provided UTF-8 unified-diff file"));
    EXPECT_TRUE(apply_tool.description().ends_with("reporting uncertain files rather than claiming OS-level atomicity."));
}

}  // namespace
}  // namespace quorvel::capabilities::tools
