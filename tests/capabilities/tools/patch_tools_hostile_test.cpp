// The patch tools against a hostile workspace: linked parent folders, folders and FIFOs where
// files were, records cut short on disk, and two applies of one artifact racing each other.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "base/async/oneshot.hpp"
#include "capabilities/support/forwarding_world.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "capabilities/tools/builtin.hpp"
#include "patch_workspace.hpp"

namespace quorvel::capabilities::tools {
namespace {

using HostileJson = nlohmann::ordered_json;
using quorvel::testing::PatchWorkspace;

// Rows count from 1 and end in a newline, the last one included, so numbered_lines(2) is "row
// 1\nrow 2\n". A count of 0 gives an empty string.
std::string numbered_lines(int count) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += "row " + std::to_string(i) + "\n";
    return out;
}

// One file, src/t.txt, whose second row the patch changes.
HostileJson import_one(PatchWorkspace& ws) {
    // The order matters: the commit fixes the text the patch starts from, and the edit then
    // becomes the diff. Callers check that the returned summary is not empty before they use it,
    // and later expect src/t.txt to hold the four committed rows again.
    ws.commit({{"src/t.txt", numbered_lines(4)}});
    quorvel::testing::write_text(ws.repo / "src/t.txt", "row 1\nROW 2\nrow 3\nrow 4\n");
    return ws.import_ok(ws.diff_and_reset());
}

TEST(PatchToolsHostile, ImportRefusesLinkedParentsFoldersAndFifos) {
    PatchWorkspace ws;
    // real/t.txt starts with "row 1", the line each patch below removes. The hunk would therefore
    // match if linked/t.txt were followed to the real file, which leaves the link itself as the
    // reason for refusal.
    ws.commit({{"real/t.txt", numbered_lines(2)}});
    std::filesystem::create_symlink(ws.repo / "real", ws.repo / "linked");
    std::filesystem::create_directories(ws.repo / "folder");
    // Opening a FIFO for reading normally blocks until a writer appears, and this test has no
    // writer. An import that opened it in the plain way would hang here instead of returning an
    // error.
    ASSERT_EQ(::mkfifo((ws.repo / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        std::string output;  // empty: any error text
    };
    const std::vector<Case> cases = {
        {"linked parent", "linked/t.txt", "import_patch: linked/t.txt: symlink or path escape refused"},
        {"folder at the target", "folder", ""},
        {"fifo at the target", "fifo", ""},
    };
    for (const Case& c : cases) {
        quorvel::testing::write_text(ws.scratch / "case.patch",
                                     "--- a/" + c.path + "\n+++ b/" + c.path + "\n@@ -1 +1 @@\n-row 1\n+x\n");
        auto result = ws.import(ws.scratch / "case.patch");
        EXPECT_TRUE(result.is_error) << c.name;
        // The exact text is pinned for the linked parent alone. The folder and FIFO cases only
        // have to fail, since their wording is left open.
        if (!c.output.empty()) {
            EXPECT_EQ(result.output, c.output) << c.name;
        }
    }
    // Either a missing inputs folder or an empty one counts as nothing stored. The exists test has
    // to come first because is_empty throws on a path that is not there.
    EXPECT_FALSE(std::filesystem::exists(ws.artifacts / "inputs") &&
                 !std::filesystem::is_empty(ws.artifacts / "inputs"));
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / "real/t.txt"), numbered_lines(2));
}

// The import succeeds while src is an ordinary folder, and the path is changed afterwards. Apply
// therefore has to examine the path again at the time of the call and cannot lean on what import
// found.
TEST(PatchToolsHostile, ApplyWritesNothingThroughALinkedParentOrIntoAFolder) {
    PatchWorkspace ws;
    const HostileJson summary = import_one(ws);
    ASSERT_FALSE(summary.empty());

    // The parent folder is swapped for a link to a copy outside the workspace.
    std::filesystem::rename(ws.repo / "src", ws.scratch / "outside");
    // Through the link, src/t.txt still resolves to the very bytes that were imported, so
    // comparing contents would find nothing wrong. The refusal has to come from noticing the link
    // in the parent.
    std::filesystem::create_symlink(ws.scratch / "outside", ws.repo / "src");
    auto linked = ws.apply(summary);
    EXPECT_EQ(linked.output, "apply_patch: src/t.txt: symlink or path escape refused");
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.scratch / "outside/t.txt"), numbered_lines(4));

    // A folder where the target was is the world's error, not a conflict, and nothing is created.
    std::filesystem::remove(ws.repo / "src");
    // Removing src above deleted just the link, because std::filesystem::remove does not follow
    // symlinks. This call then makes two real folders, src and, inside it, one named t.txt.
    std::filesystem::create_directories(ws.repo / "src/t.txt");
    auto folder = ws.apply(summary);
    EXPECT_TRUE(folder.is_error);
    // A conflict result carries the word in its status field, so searching the whole output is
    // enough to tell the two kinds of error apart.
    EXPECT_EQ(folder.output.find("conflict"), std::string::npos) << folder.output;
    EXPECT_TRUE(std::filesystem::is_directory(ws.repo / "src/t.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(ws.repo / "src/t.txt"));
}

// The artifact id is the SHA-256 of the record's bytes, so a change of a single byte is enough to
// break the match between the record and its name.
TEST(PatchToolsHostile, RecordsCutShortPaddedOrReplacedOnDiskAreRefused) {
    PatchWorkspace ws;
    const HostileJson summary = import_one(ws);
    ASSERT_FALSE(summary.empty());
    const std::filesystem::path record = ws.record_file(summary["artifact_id"]);
    const std::string whole = quorvel::testing::TempTree::slurp(record);
    // Adds owner write permission so that the stream below can open the record for truncation,
    // whatever mode it was stored with. The add option leaves the other permission bits alone.
    std::filesystem::permissions(record, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    // Half a record and an empty one are plainly broken, but a trailing space or newline is
    // whitespace that a JSON parser would normally skip. Those two cases show that the bytes are
    // checked, not just whether the text parses.
    for (const std::string& damaged : {whole.substr(0, whole.size() / 2), std::string(), whole + " ", whole + "\n"}) {
        {
            // The inner scope closes the stream, which flushes it, before apply reads the record.
            // Without it the damaged bytes could still sit in the buffer.
            std::ofstream out(record, std::ios::binary | std::ios::trunc);
            out << damaged;
        }
        auto result = ws.apply(summary);
        EXPECT_EQ(result.output, "apply_patch: input artifact integrity check failed") << damaged.size();
    }
    // A FIFO or a folder in the record's place ends the call at once with an error.
    std::filesystem::remove(record);
    // mkfifo fails if the path already exists, so the damaged record is removed first. With no
    // writer on the FIFO, a blocking open would leave this call waiting forever.
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    EXPECT_TRUE(ws.apply(summary).is_error);
    std::filesystem::remove(record);
    std::filesystem::create_directory(record);
    EXPECT_TRUE(ws.apply(summary).is_error);
    // Checked once at the end, this covers all six refused applies: four damaged records, the FIFO
    // and the folder.
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / "src/t.txt"), numbered_lines(4));
}

// A world whose size query answers as if the file had not yet grown when it is read.
class StaleSizeWorld final : public quorvel::testing::ForwardingWorld {
public:
    using ForwardingWorld::ForwardingWorld;
    // Asks the wrapped world first and then overwrites the size with 10 bytes. The rest of the
    // stat result stays real.
    async::Task<world::WorldResult<world::PathStat>> stat(std::filesystem::path p) const override {
        auto real = co_await inner()->stat(std::move(p));
        // A failed stat has no value to edit, so the error is returned just as it came.
        if (real) real->size = 10;
        co_return real;
    }
};

// With a reported size of 10, a check made on the stat result passes. The 8 MiB limit then has to
// be applied to the bytes that were actually read, which is what this test pins.
TEST(PatchToolsHostile, ATargetThatGrewPastEightMiBBeforeItsReadIsRefused) {
    PatchWorkspace ws(std::make_shared<StaleSizeWorld>(new_unfenced_world()));
    // 9 MiB before, 7 MiB after, two-digit bytes: within the image and record limits, so only the
    // per-file limit stops it.
    const std::string cut((2u << 20) - 1, 'c');
    // The first line is 2 MiB with its newline and the second is 7 MiB, 9 MiB in all. Removing the
    // first leaves 7 MiB, so both images together come to exactly 16 MiB, which the combined limit
    // still allows.
    ws.commit({{"grown.txt", cut + "\n" + std::string((7u << 20) - 1, 'b') + "\n"}});
    quorvel::testing::write_text(ws.scratch / "grown.patch", "--- a/grown.txt\n+++ b/grown.txt\n@@ -1 +0,0 @@\n-" + cut + "\n");
    EXPECT_EQ(ws.import(ws.scratch / "grown.patch").output, "import_patch: grown.txt: file exceeds 8 MiB limit");
    EXPECT_FALSE(std::filesystem::exists(ws.artifacts / "inputs") &&
                 !std::filesystem::is_empty(ws.artifacts / "inputs"));
}

// A world that fires a call's cancellation while it writes one named file.
class CancellingWriteWorld final : public quorvel::testing::ForwardingWorld {
public:
    // The token is held by value, and the test relies on that copy sharing its state with the one
    // in the tool context. Cancelling here must be visible to the running call.
    CancellingWriteWorld(world::WorldPtr inner, std::string name, async::CancelToken cancel)
        : ForwardingWorld(std::move(inner)), name_(std::move(name)), cancel_(std::move(cancel)) {}
    // Cancellation fires before the write is forwarded, yet the write still goes ahead, so the
    // named file does change. The name is compared before p is moved from. This is not a
    // coroutine, so the token fires when write is called, not when its task is awaited.
    async::Task<world::WorldResult<void>> write(std::filesystem::path p, std::string bytes) const override {
        if (p.filename() == name_) cancel_.cancel();
        return inner()->write(std::move(p), std::move(bytes));
    }

private:
    std::string name_;
    async::CancelToken cancel_;
};

// a.txt is written, b.txt is written while the token fires, and the call stops before c.txt.
// Putting a.txt and b.txt back needs further writes after the cancellation, so the rollback must
// not be stopped by the same token.
TEST(PatchToolsHostile, CancellationMidWriteRestoresWhatWasWritten) {
    const async::CancelToken cancel;
    PatchWorkspace ws(std::make_shared<CancellingWriteWorld>(new_unfenced_world(), "b.txt", cancel));
    ws.commit({{"a.txt", numbered_lines(3)}, {"b.txt", numbered_lines(3)}, {"c.txt", numbered_lines(3)}});
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        quorvel::testing::write_text(ws.repo / name, numbered_lines(2) + "edited\n");
    const HostileJson summary = ws.import_ok(ws.diff_and_reset());
    ASSERT_FALSE(summary.empty());
    // The context is built by hand because it must carry the same token as the world. The null
    // second field means there is no receiver for progress lines.
    const kernel::ToolContext context{ws.repo, nullptr, cancel};
    const std::string args =
        HostileJson{{"artifact_id", summary["artifact_id"]}, {"file_paths", summary["file_paths"]}}.dump();
    auto result = ws.runtime.block_on(ws.apply_tool->execute(args, context));
    EXPECT_TRUE(result.is_error);
    // Files are listed from the point of failure backwards, c.txt, b.txt, a.txt. Ordered JSON
    // keeps the keys as written, so their order is part of the comparison. The empty lists are
    // spelled array() because empty braces would not produce a JSON array.
    EXPECT_EQ(result.output, "apply_patch: " + HostileJson({{"status", "failed"},
                                                         {"file", "c.txt"},
                                                         {"error", "cancelled before workspace commit"},
                                                         {"restored_or_unchanged", {"c.txt", "b.txt", "a.txt"}},
                                                         {"uncertain", HostileJson::array()},
                                                         {"not_attempted", HostileJson::array()},
                                                         {"retry", "verify current states first; never blindly reapply"}})
                                                       .dump());
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / name), numbered_lines(3)) << name;
}

// A world whose first write of one file succeeds and every later write of it fails, and which
// cannot write another file at all.
class FailingRollbackWorld final : public quorvel::testing::ForwardingWorld {
public:
    using ForwardingWorld::ForwardingWorld;
    async::Task<world::WorldResult<void>> write(std::filesystem::path p, std::string bytes) const override {
        // The post-increment lets the first write of a.txt see 0 and pass, while the second, the
        // attempt to restore it, sees 1 and fails. Short-circuiting keeps writes of other files
        // out of the count.
        const bool fail = p.filename() == "c.txt" || (p.filename() == "a.txt" && a_writes_++ > 0);
        if (fail) co_return world::WorldError{world::WorldErrorKind::Io, "read-only file system (os error 30)"};
        co_return co_await inner()->write(std::move(p), std::move(bytes));
    }

private:
    // Mutable because write is const. Being atomic keeps the count right even if writes arrive
    // from different threads.
    mutable std::atomic<int> a_writes_{0};
};

TEST(PatchToolsHostile, ARollbackThatCannotWriteReportsTheFileAsUncertain) {
    PatchWorkspace ws(std::make_shared<FailingRollbackWorld>(new_unfenced_world()));
    ws.commit({{"a.txt", numbered_lines(3)}, {"b.txt", numbered_lines(3)}, {"c.txt", numbered_lines(3)}});
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        quorvel::testing::write_text(ws.repo / name, numbered_lines(2) + "edited\n");
    const HostileJson summary = ws.import_ok(ws.diff_and_reset());
    ASSERT_FALSE(summary.empty());
    auto result = ws.apply(summary);
    // a.txt and b.txt are written, c.txt fails, b.txt is restored and a.txt cannot be. This world
    // refuses every write of c.txt, so it is listed as unchanged rather than as restored.
    EXPECT_EQ(result.output, "apply_patch: " + HostileJson({{"status", "failed"},
                                                         {"file", "c.txt"},
                                                         {"error", "read-only file system (os error 30)"},
                                                         {"restored_or_unchanged", {"c.txt", "b.txt"}},
                                                         {"uncertain", {"a.txt"}},
                                                         {"not_attempted", HostileJson::array()},
                                                         {"retry", "verify current states first; never blindly reapply"}})
                                                       .dump());
    // The file reported as uncertain really does still hold the patched text, while b.txt is back
    // to its original rows.
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / "a.txt"), numbered_lines(2) + "edited\n");
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / "b.txt"), numbered_lines(3));
}

TEST(PatchToolsHostile, TwoAppliesOfOneArtifactWriteOnce) {
    PatchWorkspace ws;
    const HostileJson summary = import_one(ws);
    ASSERT_FALSE(summary.empty());
    const std::string args =
        HostileJson{{"artifact_id", summary["artifact_id"]}, {"file_paths", summary["file_paths"]}}.dump();
    // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
    // frame. A spawned task can then outlast the expression that started it without referring to
    // anything that has gone.
    auto run_one = [](std::shared_ptr<ApplyPatchTool> tool, std::string text, kernel::ToolContext context,
                      async::OneshotSender<std::string> reply) -> async::Task<void> {
        auto result = co_await tool->execute(std::move(text), context);
        (void)reply.send(std::move(result.output));
    };
    const kernel::ToolContext context{ws.repo, nullptr, async::CancelToken()};
    auto [first_tx, first_rx] = async::make_oneshot<std::string>();
    auto [second_tx, second_rx] = async::make_oneshot<std::string>();
    ws.runtime.spawn(run_one(ws.apply_tool, args, context, std::move(first_tx)));
    ws.runtime.spawn(run_one(ws.apply_tool, args, context, std::move(second_tx)));
    // Waiting for one reply after the other loses nothing, as each apply has its own channel. A
    // failed receive is turned into its message text, so it shows up in the comparison below.
    auto both = [](async::OneshotReceiver<std::string> a,
                   async::OneshotReceiver<std::string> b) -> async::Task<std::vector<std::string>> {
        auto x = co_await a.recv();
        auto y = co_await b.recv();
        co_return std::vector<std::string>{x ? *x : x.error().message(), y ? *y : y.error().message()};
    };
    std::vector<std::string> outputs = ws.runtime.block_on(both(std::move(first_rx), std::move(second_rx)));
    // Either apply may win the race, so the replies are sorted before comparing. "already_applied"
    // comes before "applied" because "l" sorts before "p".
    std::sort(outputs.begin(), outputs.end());
    const std::string applied = R"({"status":"applied","file_paths":["src/t.txt"],"patch_sha256":")" +
                                std::string(summary["patch_sha256"]) + "\"}";
    EXPECT_EQ(outputs, (std::vector<std::string>{R"({"status":"already_applied","file_paths":["src/t.txt"]})", applied}));
    EXPECT_EQ(quorvel::testing::TempTree::slurp(ws.repo / "src/t.txt"), "row 1\nROW 2\nrow 3\nrow 4\n");
}

}  // namespace
}  // namespace quorvel::capabilities::tools
