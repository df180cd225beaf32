// The memory tool: its checks in order with their texts, the approval switch, duplicates and
// expiry, exact mutations by id, and the scope order of forget and list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/memory/store.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/memory_tool.hpp"
#include "support/env_of.hpp"

namespace quorvel::capabilities::tools {
namespace {

using namespace std::chrono_literals;
using memory::Instant;
using quorvel::testing::TempTree;

// Each test runs memory calls as JSON text in a temporary tree of its own and compares the replies
// with exact texts. A call goes through run_memory_call with `repo` as the working directory and
// an explicit instant, so expiry depends on the instant passed and not on the machine's clock. The
// id cut from one reply feeds the arguments of the next call, and the entry files are read back
// through the store to see what was really written. The last test needs no files: it asks
// MemoryTool itself about approval, switches and schema.
class MemoryToolCalls : public ::testing::Test {
protected:
    TempTree tree;
    // Built from `tree`, so it must stay declared after it. Just the global file is named here;
    // the project and local files are found under the directory given to each call.
    memory::MemoryStorePaths paths{config::ProductDirs{tree / "home"}, tree / "home/memory.md"};
    Instant now = *memory::parse_timestamp("2026-03-01T12:00:00Z");

    kernel::ToolResult call(const std::string& args, Instant at) { return run_memory_call(paths, args, tree / "repo", at); }
    kernel::ToolResult call(const std::string& args) { return call(args, now); }
    // Takes exactly 38 characters after the first "ID: ", which is the whole id of a newly
    // remembered entry. The reply must hold an id, so pass the reply of a remember that succeeded.
    std::string id_in(const kernel::ToolResult& r) { return r.output.substr(r.output.find("ID: ") + 4, 38); }
    // Goes through the store rather than the list action, so expired and deprecated lines are
    // counted as well.
    std::vector<memory::MemoryEntry> entries(const std::string& scope) {
        return *memory::load_entries(memory::memory_target(paths, scope, tree / "repo"));
    }
};

TEST_F(MemoryToolCalls, ChecksRunInOrderWithTheirTexts) {
    struct Case {
        const char* args;
        const char* output;
    };
    // Where an input could fail in more than one way, the expected text shows which check comes
    // first. Updating m-1 without changes complains about the missing change although no such
    // entry exists, so arguments are checked before the file is searched; m-404 passes those
    // checks and fails in the lookup. None of these calls may store anything, because the lines
    // after the loop go on with the same tree.
    const Case cases[] = {
        {R"({"action":"list","colour":"red"})",
         "memory: invalid arguments: unknown field `colour`, expected one of `action`, `content`, `keyword`, `scope`, "
         "`id`, `topic`, `source`, `status`, `pinned`, `ttl_days`, `clear_expiry`, `expired`, `expiring_within_days`"},
        {R"({"action":"list","scope":"user"})", "memory: unknown scope 'user'"},
        {R"({"action":"list","source":"x"})",
         "memory: arguments do not match this action; use update for content/metadata changes."},
        {R"({"action":"forget","keyword":"k","pinned":true})",
         "memory: arguments do not match this action; use update for content/metadata changes."},
        {R"({"action":"remember","content":"x","clear_expiry":true})",
         "memory: expiry options do not match this action or conflict"},
        {R"({"action":"list","expired":true,"expiring_within_days":3})",
         "memory: expiry options do not match this action or conflict"},
        {R"({"action":"list","expiring_within_days":0})", "memory duration must be 1..36500 whole days"},
        {R"({"action":"update","id":"m-1","ttl_days":3,"clear_expiry":true})", "cannot combine ttl_days and clear_expiry"},
        {R"({"action":"remember","content":"x","ttl_days":0})", "memory duration must be 1..36500 whole days"},
        {R"({"action":"remember","content":"x","ttl_days":36501})", "memory duration must be 1..36500 whole days"},
        {R"({"action":"archive"})",
         "memory: unknown action 'archive'. Use remember | forget | list | update | pin | deprecate."},
        {R"({"action":"remember","content":"  "})", "memory: action=remember requires a non-empty `content`."},
        {R"({"action":"remember","content":"x","status":"outdated"})",
         "memory: remember creates active entries; use update/deprecate with an existing ID."},
        {R"({"action":"pin","id":" "})", "memory: exact mutation requires an ID from list."},
        {R"({"action":"update","id":"m-1"})", "memory: update requires content or a metadata change."},
        {R"({"action":"deprecate","id":"m-404"})", "memory: update failed: memory ID not found in this scope: m-404"},
        {R"({"action":"forget","keyword":""})",
         "memory: action=forget requires a non-empty `keyword`. Use deprecate with an ID for an exact, reversible "
         "operation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const kernel::ToolResult r = call(c.args);
        EXPECT_TRUE(r.is_error);
        EXPECT_EQ(r.output, c.output);
    }
    // The upper bound is inclusive: 36500 days are accepted here, while 36501 was refused above.
    EXPECT_FALSE(call(R"({"action":"remember","content":"x","ttl_days":36500})").is_error);
    // The entry `x` stored just above has no topic, so the filter leaves nothing. No match is a
    // normal reply, not an error.
    const kernel::ToolResult empty = call(R"({"action":"list","topic":"t","status":"active"})");
    EXPECT_FALSE(empty.is_error);
    EXPECT_EQ(empty.output, "(memory is empty or no entries match)");
}

TEST_F(MemoryToolCalls, DuplicatesCountOnlyWhileActive) {
    // One day of life: the entry is still active for the calls at `now` and has expired at now +
    // 48h.
    const kernel::ToolResult first = call(R"({"action":"remember","content":"use tabs","ttl_days":1})");
    ASSERT_FALSE(first.is_error) << first.output;
    EXPECT_EQ(first.output, "remembered (project): use tabs\nID: " + id_in(first));
    // The surrounding spaces are trimmed before the comparison, so this is the same fact, and the
    // reply names the id of the entry that already exists.
    const kernel::ToolResult again = call(R"({"action":"remember","content":" use tabs "})");
    EXPECT_EQ(again.output, "already remembered (project), skipped: use tabs\nID: " + id_in(first));
    // The same content with other metadata is an error rather than a silent skip, since skipping
    // would lose the new topic without telling the caller.
    const kernel::ToolResult other_topic = call(R"({"action":"remember","content":"use tabs","topic":"style"})");
    EXPECT_TRUE(other_topic.is_error);
    EXPECT_EQ(other_topic.output, "memory: failed to write: memory already exists as " + id_in(first) +
                                      "; use update with that ID to change metadata");
    EXPECT_EQ(entries("project").size(), 1u);

    // Past its expiry the fact can be remembered afresh, and the expired line stays on record.
    const kernel::ToolResult renewed = call(R"({"action":"remember","content":"use tabs","ttl_days":30})", now + 48h);
    ASSERT_FALSE(renewed.is_error) << renewed.output;
    EXPECT_TRUE(renewed.output.starts_with("remembered (project): use tabs")) << renewed.output;
    ASSERT_EQ(entries("project").size(), 2u);

    // The renewed entry still has its 30 days, so its status alone is what lets the same fact be
    // stored once more below.
    ASSERT_FALSE(call(R"({"action":"deprecate","id":")" + id_in(renewed) + "\"}", now + 48h).is_error);
    const kernel::ToolResult after_deprecation = call(R"({"action":"remember","content":"use tabs"})", now + 48h);
    EXPECT_TRUE(after_deprecation.output.starts_with("remembered (project)")) << after_deprecation.output;
    // One expired, one deprecated and one active line: neither ending removes an entry from the
    // file.
    EXPECT_EQ(entries("project").size(), 3u);
}

TEST_F(MemoryToolCalls, ExactMutationsByIdInTheirScope) {
    const std::string id = id_in(call(R"({"action":"remember","content":"fact","scope":"local"})"));
    // Without a scope the call looks in the project file. The id exists in the local one, and the
    // search does not go on to other scopes.
    const kernel::ToolResult elsewhere = call(R"({"action":"pin","id":")" + id + "\"}");
    EXPECT_EQ(elsewhere.output, "memory: update failed: memory ID not found in this scope: " + id);

    // A pin without `pinned` means true; the next call passes false to take the pin off.
    EXPECT_EQ(call(R"({"action":"pin","scope":"local","id":")" + id + "\"}").output,
              "updated (local): fact\nID: " + id + " status=active pinned=true");
    EXPECT_EQ(call(R"({"action":"pin","scope":"local","pinned":false,"id":")" + id + "\"}").output,
              "updated (local): fact\nID: " + id + " status=active pinned=false");
    // Content and status change in one call under the same id, and the pin state left by the call
    // before is kept.
    EXPECT_EQ(call(R"({"action":"update","scope":"local","content":"better fact","status":"outdated","id":")" + id +
                   "\"}")
                  .output,
              "updated (local): better fact\nID: " + id + " status=outdated pinned=false");

    // A hand-written bullet becomes annotated under its legacy id and keeps its line ending.
    tree.file("repo/.quorvel/memory.md", "# Notes\r\n- old habit\r\n- tail\n");
    // A bullet without an annotation has no stored id, so one is derived from its text. The update
    // then writes that same id into the annotation.
    const std::string legacy = memory::legacy_id("old habit");
    EXPECT_FALSE(call(R"({"action":"update","topic":"habits","id":")" + legacy + "\"}").is_error);
    const std::string text = tree.read("repo/.quorvel/memory.md");
    EXPECT_TRUE(text.starts_with("# Notes\r\n- old habit <!-- quorvel-memory:v1 {\"id\":\"" + legacy)) << text;
    // The annotation goes before the carriage return, and the untouched last line keeps its plain
    // line feed.
    EXPECT_NE(text.find(" -->\r\n- tail\n"), std::string::npos) << text;

    // Equal texts give equal legacy ids, so the id cannot say which of the two lines is meant, and
    // the call refuses instead of picking one.
    tree.file("repo/.quorvel/memory.md", "- twin\n- twin\n");
    EXPECT_EQ(call(R"({"action":"pin","id":")" + memory::legacy_id("twin") + "\"}").output,
              "memory: update failed: ambiguous legacy ID: identical unannotated entries must be disambiguated before "
              "exact updates");
}

TEST_F(MemoryToolCalls, ForgetAndListVisitTheScopesInTheirOrders) {
    for (const char* scope : {"global", "project", "local"})
        ASSERT_FALSE(call(std::string(R"({"action":"remember","content":"tabs in )") + scope + R"(","scope":")" +
                          scope + "\"}")
                         .is_error);
    const std::string listing = call(R"({"action":"list"})").output;
    const auto g = listing.find("[global]"), p = listing.find("[project]"), l = listing.find("[local]");
    EXPECT_TRUE(g < p && p < l) << listing;
    EXPECT_NE(listing.find("## " + (tree / "home/memory.md").string() + "\n\n[global]\n- tabs in global\n  ID: m-"),
              std::string::npos)
        << listing;

    // Upper case matches the lower case text, and the scope limits the deletion to one file. The
    // next call names no scope and removes the two entries left in the global and project files.
    EXPECT_EQ(call(R"({"action":"forget","keyword":"TABS","scope":"local"})").output, "forgot 1 entries.");
    EXPECT_EQ(call(R"({"action":"forget","keyword":"tabs"})").output, "forgot 2 entries.");
    EXPECT_EQ(call(R"({"action":"forget","keyword":"tabs"})").output, "no memory entries matched 'tabs'.");

    // The slash makes the id invalid, so reading the project file fails before anything can be
    // matched.
    tree.file("repo/.quorvel/memory.md", "- a <!-- quorvel-memory:v1 {\"id\":\"bad/id\"} -->\n");
    const kernel::ToolResult broken = call(R"({"action":"forget","keyword":"a"})");
    EXPECT_TRUE(broken.is_error);
    // The error reports how many entries were already removed, as a forget across scopes can stop
    // halfway. Here the earlier calls had emptied the other scopes, so the count is 0.
    EXPECT_EQ(broken.output, "memory: deletion failed after 0 entries were removed: " +
                                 (tree / "repo/.quorvel/memory.md").string() + ": invalid memory entry ID");
}

TEST(MemoryToolSwitches, ApprovalAndRegistration) {
    // The path need not exist: the tools are asked about their properties and no memory call is
    // run.
    const config::ProductDirs dirs{"/nonexistent/home"};
    // The leading space and the capital letter show that the value is trimmed and compared without
    // regard to case.
    const MemoryTool asking(memory::memory_store_paths(dirs), memory_approval_on(test_support::env_of({{"QUORVEL_MEMORY_APPROVAL", " Yes"}})));
    EXPECT_TRUE(asking.is_mutating(R"({"action":"remember","content":"x"})"));
    // Arguments that cannot be parsed count as mutating, so a malformed call does not slip past
    // the approval.
    EXPECT_TRUE(asking.is_mutating("not json"));
    EXPECT_FALSE(asking.is_mutating(R"({"action":"list"})"));
    const MemoryTool quiet(memory::memory_store_paths(dirs), memory_approval_on(test_support::env_of({})));
    // With the variable unset, even a remember is reported as not mutating.
    EXPECT_FALSE(quiet.is_mutating(R"({"action":"remember","content":"x"})"));
    EXPECT_EQ(quiet.permission_key("{}"), "memory");
    EXPECT_FALSE(quiet.is_parallel_safe("{}"));

    EXPECT_FALSE(builtin_switch_on("QUORVEL_MEMORY_TOOL", test_support::env_of({{"QUORVEL_MEMORY_TOOL", "  OFF "}})));
    EXPECT_TRUE(builtin_switch_on("QUORVEL_MEMORY_TOOL", test_support::env_of({{"QUORVEL_MEMORY_TOOL", ""}})));
    // This switch is on by default: "off" turns it off in any case and with spaces around it, but
    // an empty value or "no" does not.
    EXPECT_TRUE(builtin_switch_on("QUORVEL_MEMORY_TOOL", test_support::env_of({{"QUORVEL_MEMORY_TOOL", "no"}})));

    const nlohmann::ordered_json schema = quiet.input_schema();
    EXPECT_EQ(schema["required"], nlohmann::ordered_json::array({"action"}));
    // The same thirteen fields that the unknown-field error lists in the first test; a new
    // argument has to be added in both places.
    EXPECT_EQ(schema["properties"].size(), 13u);
    EXPECT_EQ(schema["properties"]["ttl_days"]["maximum"], 36500);
}

}  // namespace
}  // namespace quorvel::capabilities::tools
