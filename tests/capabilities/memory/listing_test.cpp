// One scope at a time of the memory listing: only the named scope, the command's filters, the
// whole file without them, and a scope that cannot be read; and the status names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/memory/entry.hpp"
#include "capabilities/memory/listing.hpp"
#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::memory {
namespace {

// Walks a fixed set of memory scopes through list_scope and checks what comes back for each. The
// caller's span is the cursor: a call moves it past the scopes it has dealt with, so repeated
// calls on one span go through them in order until nothing is left. listing_line writes complete
// entry lines, newline included, so that the fixture's file text can be compared as a whole.
std::string listing_line(std::string_view content, std::string_view json) {
    return "- " + std::string(content) + " <!-- quorvel-memory:v1 " + std::string(json) + " -->\n";
}

class MemoryListing : public ::testing::Test {
protected:
    // Must come before scopes: members are initialised in order of declaration, and the scopes
    // create their files in this tree.
    quorvel::testing::TempTree tree;
    const std::string global_text = "# Memory\n" + listing_line("build with ninja", R"({"id":"m-1","topic":"build"})") +
                                    listing_line("tabs", R"({"id":"m-2","topic":"style","status":"deprecated"})");
    // One scope for each state on disk: a file with two entries, a path with no file, and a path
    // that cannot be read as a file.
    std::vector<NamedScope> scopes{
        {"global", MemoryFile{tree.file("global.md", global_text)}},
        {"project", MemoryFile{tree / "missing.md"}},
        {"local", MemoryFile{tree.dir("local.md")}},  // a directory: loading fails
    };
    const Instant now = std::chrono::system_clock::now();
};

TEST_F(MemoryListing, ANameMatchingNoScopeYieldsNothing) {
    std::span<const NamedScope> left(scopes);
    // The search for a name uses up the whole span, scopes that do not match included.
    EXPECT_EQ(list_scope(left, std::string("team"), {}, now), std::nullopt);
    EXPECT_TRUE(left.empty());
}

TEST_F(MemoryListing, ScopesInOrderWithAndWithoutFilters) {
    std::span<const NamedScope> left(scopes);
    auto global = list_scope(left, std::nullopt, {}, now);
    ASSERT_TRUE(global);
    EXPECT_EQ(global->name, "global");
    EXPECT_EQ(global->text, global_text) << "no filter: the whole file";
    EXPECT_EQ(global->total, 2u);
    EXPECT_EQ(global->kept.size(), 2u);

    // A missing file is an empty scope, not a failure, and still gets its turn in the listing.
    auto project = list_scope(left, std::nullopt, {}, now);
    ASSERT_TRUE(project);
    EXPECT_EQ(project->total, 0u);
    EXPECT_EQ(project->text, "");

    auto local = list_scope(left, std::nullopt, {}, now);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->total, 0u);
    EXPECT_TRUE(local->kept.empty());
    EXPECT_FALSE(local->text.empty()) << "the read failure is the scope's text";
    // The three scopes are used up, a failed read counting like the others.
    EXPECT_EQ(list_scope(left, std::nullopt, {}, now), std::nullopt);

    ListFilters active_build;
    active_build.topic = "build";
    active_build.status = MemoryStatus::Active;
    // A fresh span, since left is empty by now.
    std::span<const NamedScope> again(scopes);
    auto filtered = list_scope(again, std::string("global"), active_build, now);
    ASSERT_TRUE(filtered);
    // The total counts entries before filtering. m-2 fails on both topic and status, so one of the
    // two is kept.
    EXPECT_EQ(filtered->total, 2u);
    ASSERT_EQ(filtered->kept.size(), 1u);
    // With a filter the text is built from the kept entries, so the file's heading is gone.
    EXPECT_EQ(filtered->text, format_entry_line(filtered->kept[0]));
    EXPECT_NE(filtered->text.find("build with ninja"), std::string::npos);
}

TEST(MemoryStatusName, ThreeNamesAndNoContent) {
    const std::pair<const char*, MemoryStatus> names[] = {
        {"active", MemoryStatus::Active}, {"outdated", MemoryStatus::Outdated}, {"deprecated", MemoryStatus::Deprecated}};
    for (const auto& [name, status] : names) {
        auto read = read_status(nlohmann::ordered_json(name));
        ASSERT_TRUE(read) << name;
        EXPECT_EQ(*read, status) << name;
    }
    auto unknown = read_status(nlohmann::ordered_json("paused"));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().to_string().starts_with("unknown variant `paused`, expected"))
        << unknown.error().to_string();
    // An object that names a valid status but gives it a value is refused as well.
    EXPECT_FALSE(read_status(nlohmann::ordered_json::parse(R"({"active":"soon"})")));
}

}  // namespace
}  // namespace quorvel::capabilities::memory
