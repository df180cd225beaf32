// The small shared pieces of the file tools: lenient counts, path arguments, display paths, the
// scan summary, the nearest-directory hint, the filters note and the built-in registration.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "capabilities/tools/ast_grep_tool.hpp"
#include "capabilities/tools/bash_tool.hpp"
#include "capabilities/tools/builtin.hpp"
#include "config/product_dirs.hpp"
#include "capabilities/tools/display_path.hpp"
#include "capabilities/tools/edit_tool.hpp"
#include "capabilities/tools/glob_tool.hpp"
#include "capabilities/tools/grep_tool.hpp"
#include "capabilities/tools/list_tool.hpp"
#include "capabilities/tools/open_file_tool.hpp"
#include "capabilities/tools/read_tool.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/tools/walk_setup.hpp"
#include "capabilities/tools/write_tool.hpp"
#include "capabilities/world/filters_note.hpp"
#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::tools {
namespace {

namespace fs = std::filesystem;

TEST(LenientCount, ReadsCountsInEveryForm) {
    // One text stands for three outcomes, so counts, absent values and errors share a table.
    struct Case {
        std::string json;
        std::string expected;  // the count, "none", or the error text
    };
    // 4503599627370496 is 2^52. Written as a float it is refused and one less is the largest shown
    // to pass, but as an integer it is accepted, since no precision can have been lost. Null and
    // blank text mean that no count was given, while booleans, arrays and objects are errors.
    const Case cases[] = {
        {"7", "7"},
        {"\" 7 \"", "7"},
        {"\"7.0\"", "7"},
        {"\"1e3\"", "1000"},
        {"7.0", "7"},
        {"-0.0", "0"},
        {"null", "none"},
        {"\"\"", "none"},
        {"\"   \"", "none"},
        {"\"7.5\"", "fractional value not allowed"},
        {"\"abc\"", "invalid float literal"},
        {"-1", "negative or non-finite value not allowed"},
        {"\"-1\"", "negative or non-finite value not allowed"},
        {"4503599627370495.0", "4503599627370495"},
        {"4503599627370496.0", "floating-point integer exceeds exact range"},
        {"4503599627370496", "4503599627370496"},
        {"true", "data did not match any variant of untagged enum Num"},
        {"[1]", "data did not match any variant of untagged enum Num"},
        {"{}", "data did not match any variant of untagged enum Num"},
    };
    for (const Case& c : cases) {
        // The JSON parser already separates integers from floats, so `7` and `7.0` arrive as
        // different kinds of number and take different checks.
        auto got = tool_args::lenient_count(nlohmann::ordered_json::parse(c.json));
        // The result has two layers: first success or error, then a count or none. The outer one
        // has to be tested before the inner one is read.
        const std::string seen = !got ? got.error().to_string() : *got ? std::to_string(**got) : "none";
        EXPECT_EQ(seen, c.expected) << c.json;
    }
}

// Counts as a model may write them badly: full 64-bit texts, signs, Unicode spaces, and float
// spellings the C library reads but no count is written as.
TEST(LenientCount, HostileTextsGetTheReadersAnswer) {
    struct Case {
        std::string json;
        std::string expected;  // the count, "none", or the error text
    };
    // 18446744073709551615 is 2^64 - 1, the largest 64-bit count; one more no longer fits, is
    // handled as a float and fails the exact-range check. As a double `1e400` overflows to
    // infinity and is refused, while `1e-400` underflows to 0 and counts as 0. `nan(1)` and `0x10`
    // are spellings strtod would take. The text ending in a null character has to be judged at its
    // full length, or it would pass as 7.
    const Case cases[] = {
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "floating-point integer exceeds exact range"},
        {"\"18446744073709551615\"", "18446744073709551615"},
        {"\"+18446744073709551615\"", "18446744073709551615"},
        {"\"18446744073709551616\"", "floating-point integer exceeds exact range"},
        {"\"+7\"", "7"},
        {"\"++7\"", "invalid float literal"},
        {"\"+\"", "invalid float literal"},
        {"\"\u00a07\u3000\"", "7"},
        {"\"\\t7\\n\"", "7"},
        {"\"5.\"", "5"},
        {"\".5\"", "fractional value not allowed"},
        {"\"1e400\"", "negative or non-finite value not allowed"},
        {"\"1e-400\"", "0"},
        {"\"-inf\"", "negative or non-finite value not allowed"},
        {"\"NaN\"", "negative or non-finite value not allowed"},
        {"\"nan(1)\"", "invalid float literal"},
        {"\"0x10\"", "invalid float literal"},
        {"\"1e\"", "invalid float literal"},
        {"\"7 apples\"", "invalid float literal"},
        {"\"7\\u0000\"", "invalid float literal"},
        {"1E3", "1000"},
        {"-0", "0"},
    };
    for (const Case& c : cases) {
        auto got = tool_args::lenient_count(nlohmann::ordered_json::parse(c.json));
        const std::string seen = !got ? got.error().to_string() : *got ? std::to_string(**got) : "none";
        EXPECT_EQ(seen, c.expected) << c.json;
    }
}

TEST(ReadArgs, RangesAndRecordForms) {
    // A range may be an object with named fields or an array holding offset and then limit. `[10]`
    // therefore sets only the offset, and `[]` sets neither. The offset written as text goes
    // through the same lenient reading as other counts.
    auto args = tool_args::read_args(R"({"file_path":"a","ranges":[{"offset":"10","limit":5},[10],[]]})");
    ASSERT_TRUE(args);
    // The checks below index into the list, so a wrong size has to end the test here.
    ASSERT_EQ(args->ranges->size(), 3u);
    EXPECT_EQ((*args->ranges)[0].offset, 10u);
    EXPECT_EQ((*args->ranges)[0].limit, 5u);
    EXPECT_EQ((*args->ranges)[1].offset, 10u);
    EXPECT_FALSE((*args->ranges)[1].limit);
    EXPECT_FALSE((*args->ranges)[2].offset);
    // A repeated key is an error; the last value does not silently win. Only the start of the
    // message is compared, leaving out whatever follows the field name.
    auto dup = tool_args::read_args(R"({"file_path":"a","file_path":"b"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string().rfind("duplicate field `file_path`", 0), 0u);
    // An array form longer than the two fields is refused instead of having its tail dropped.
    auto three = tool_args::read_args(R"({"file_path":"a","ranges":[[1,2,3]]})");
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().to_string(), "invalid length 3, expected struct RangeArg with 2 elements");
    auto scalar = tool_args::read_args(R"({"file_path":"a","ranges":[5]})");
    ASSERT_FALSE(scalar);
    EXPECT_EQ(scalar.error().to_string(), "invalid type: integer `5`, expected struct RangeArg");
    // A null switch counts as not given, and the unknown key `x` is ignored.
    auto switches = tool_args::walk_switches(nlohmann::ordered_json::parse(R"({"include_hidden":true,"follow_symlinks":null,"x":1})"));
    ASSERT_TRUE(switches);
    // The switches are optionals, so comparing with true also fails when the value is unset. Unset
    // is kept apart from false so that the tool's own default can apply later.
    EXPECT_EQ(switches->include_hidden, true);
    EXPECT_FALSE(switches->follow_symlinks);
    EXPECT_FALSE(switches->respect_gitignore);
}

TEST(ToolPaths, ResolveAgainstHomeAndBase) {
    // The home directory may be unknown where the tests run, so the cases that need it are added
    // only when there is one.
    const auto home = home_dir();
    const fs::path base = "/work/base";
    struct Case {
        std::string arg;
        fs::path expected;
    };
    // Drive and share spellings are joined to the base like any relative path. `..` is kept as
    // written, and `~user` is not expanded, since only a bare `~` or one followed by a slash or
    // backslash means home.
    std::vector<Case> cases = {
        {"/abs/x", "/abs/x"},
        {"C:/proj/x", base / "C:/proj/x"},
        {"\\\\server\\share", base / "\\\\server\\share"},
        {"rel/../x", base / "rel/../x"},
        {"~user/x", base / "~user/x"},
        {"C:", base / "C:"},
    };
    if (home) {
        cases.push_back({"~", *home});
        cases.push_back({"~/", *home});
        cases.push_back({"~\\", *home});
        // The extra slash has to go before joining: with std::filesystem, `home / "/a/b"` would
        // discard home and give `/a/b`.
        cases.push_back({"~//a/b", *home / "a/b"});
    }
    for (const Case& c : cases) EXPECT_EQ(resolve_tool_path(c.arg, base), c.expected) << c.arg;
    // This check goes by the text and accepts Windows forms on other platforms too, so it answers
    // yes for `C:/proj/x` although resolve_tool_path joins that to the base. A drive letter
    // without a separator, `c:x`, is not absolute.
    EXPECT_TRUE(is_absolute_path("c:\\x"));
    EXPECT_TRUE(is_absolute_path("C:/proj/x"));
    EXPECT_TRUE(is_absolute_path("\\\\"));
    EXPECT_FALSE(is_absolute_path("c:x"));
}

TEST(DisplayPath, DropsExtendedPrefixesAndBackslashes) {
    // The extended-length prefix `\\?\` is dropped and backslashes become slashes. In the UNC form
    // below, the prefix shrinks to the two leading slashes of a share path.
    EXPECT_EQ(display_path_text("\\\\?\\C:\\proj\\src\\a.rs"), "C:/proj/src/a.rs");
    EXPECT_EQ(display_path_text("\\\\?\\UNC\\server\\share\\x"), "//server/share/x");
    // The byte 0xFF is not valid UTF-8, so it is shown as the replacement character U+FFFD, which
    // is EF BF BD in UTF-8.
    EXPECT_EQ(display_path(fs::path("/tmp/a b/\xff.txt")), "/tmp/a b/\xEF\xBF\xBD.txt");
}

TEST(ScanSummary, StatusAndSuffixesInOrder) {
    world::ScanStats stats;
    stats.visited = 12;
    EXPECT_EQ(scan_summary(stats),
              "Scan completed: 12 entries visited; 0 unreadable, restricted or invalid entries skipped. Narrow the "
              "search path if needed.");
    // All four limits are set at once to pin the order of the suffixes: entry, time, match, then
    // byte limit, which is not the order of the assignments here.
    stats.timed_out = stats.entry_limit_hit = stats.byte_limit_hit = stats.match_limit_hit = true;
    EXPECT_EQ(scan_summary(stats),
              "Scan incomplete: 12 entries visited; 0 unreadable, restricted or invalid entries skipped; entry limit "
              "reached; time limit reached; match limit reached; result byte limit reached. Narrow the search path if "
              "needed.");
}

TEST(NearestDirHint, ListsTheNearestExistingDirectory) {
    testing::TempTree tree;
    // Padding to two digits makes name order equal number order. The 39 files run from f00 to f38.
    for (int i = 0; i < 39; ++i) tree.file("src/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".rs");
    tree.dir("src/zdir");
    tree.dir("src/adir");
    // Neither name appears in the expected hint or in its count. `target` is a plain file here, so
    // it is the name that leaves it out, not its being a directory.
    tree.dir("src/node_modules");
    tree.file("src/target");
    // src/foo does not exist, so the hint falls back to src. It lists 40 entries, the two
    // directories first and then f00 to f37, which leaves f38 as the one more.
    EXPECT_EQ(nearest_existing_dir_hint_blocking(tree.path(), tree / "src/foo/bar.rs"),
              "\nNearest existing directory: " + (tree / "src").string() +
                  " \xE2\x80\x94 contains: adir/, zdir/, f00.rs, f01.rs, f02.rs, f03.rs, f04.rs, f05.rs, f06.rs, f07.rs, "
                  "f08.rs, f09.rs, f10.rs, f11.rs, f12.rs, f13.rs, f14.rs, f15.rs, f16.rs, f17.rs, f18.rs, f19.rs, "
                  "f20.rs, f21.rs, f22.rs, f23.rs, f24.rs, f25.rs, f26.rs, f27.rs, f28.rs, f29.rs, f30.rs, f31.rs, "
                  "f32.rs, f33.rs, f34.rs, f35.rs, f36.rs, f37.rs, \xE2\x80\xA6 (+1 more)");
    tree.dir("empty");
    EXPECT_EQ(nearest_existing_dir_hint_blocking(tree.path(), tree / "empty/x"),
              "\nNearest existing directory: " + (tree / "empty").string() + " (it is empty).");
    // The first argument bounds the climb. `other` does not exist and the nearest real directory
    // above it lies outside `src`, so no hint is given.
    EXPECT_EQ(nearest_existing_dir_hint_blocking(tree / "src", tree / "other/x"), "");
}

TEST(FiltersNote, NamesTheSwitchesAndTheBroadestRetry) {
    world::WalkOptions options;
    // The first sentence prints the options in force, here the defaults. The suggested retry flips
    // all three switches but keeps the same path, so it widens the filters and not the place
    // searched.
    EXPECT_EQ(world::filters_note(options, "src"),
              "Active filters: respect_gitignore=true, include_hidden=false, follow_symlinks=false. An empty filtered "
              "search does not prove the file is absent. For a known filename, use read_file directly. Retry within "
              "this same path; when relevant, adjust ignore/hidden/link switches using "
              "{\"path\":\"src\",\"respect_gitignore\":false,\"include_hidden\":true,\"follow_symlinks\":true}. Do "
              "not expand to parent directories or entire disks without the user's request. These options do not "
              "bypass permissions.");
}

TEST(EffectiveWalkOptions, ClampsAndAppliesSwitches) {
    world::WalkOptions defaults;
    // Both defaults lie outside the accepted range on purpose: a timeout of 0 is raised to 1
    // second, and five million entries are lowered to one million.
    defaults.timeout_secs = 0;
    defaults.max_entries = 5'000'000;
    // Only one switch is set. The call's value replaces the default for it, while include_hidden
    // stays unset and keeps the default of false.
    WalkSwitches switches;
    switches.respect_gitignore = false;
    kernel::ToolContext context{"/", nullptr, async::CancelToken()};
    auto options = effective_walk_options(defaults, switches, context);
    EXPECT_EQ(options.timeout_secs, 1u);
    EXPECT_EQ(options.max_entries, 1'000'000u);
    EXPECT_FALSE(options.respect_gitignore);
    EXPECT_FALSE(options.include_hidden);
}

TEST(BuiltinTools, SwitchesReadFromTheEnvironment) {
    struct Case {
        std::string variable;
        // No value means that the variable is not set at all, which is a different case from one
        // set to some text.
        std::optional<std::string> value;
        bool registered;
    };
    // The to-do and memory switches are on until a value turns them off, whereas the user-input
    // switch needs a value that turns it on. Off words are trimmed and read without regard to
    // case, so ` OFF ` and `False` both work. `no` is not among them, and a value that is not
    // UTF-8 leaves the to-do tool on.
    const Case cases[] = {
        {"QUORVEL_TODO", std::nullopt, true},
        {"QUORVEL_TODO", " OFF ", false},
        {"QUORVEL_TODO", "no", true},
        {"QUORVEL_TODO", "", true},
        {"QUORVEL_MEMORY_TOOL", "", true},
        {"QUORVEL_MEMORY_TOOL", "False", false},
        {"QUORVEL_REQUEST_USER_INPUT", "", false},
        {"QUORVEL_REQUEST_USER_INPUT", "0", false},
        {"QUORVEL_REQUEST_USER_INPUT", "yes", true},
        {"QUORVEL_TODO", std::string("\xff"), true},
    };
    for (const Case& c : cases) {
        // A map made for each case keeps the machine's real environment out of the result.
        EnvSnapshot::Map vars;
        if (c.value) vars[c.variable] = *c.value;
        EXPECT_EQ(builtin_switch_on(c.variable, EnvSnapshot::from_map(vars)), c.registered)
            << c.variable << "=" << c.value.value_or("<unset>");
    }
    // The comparison is exact, including case, and the companion names for polling and killing are
    // not counted as shell tools.
    EXPECT_TRUE(is_shell_tool_name("bash_start"));
    EXPECT_FALSE(is_shell_tool_name("Bash"));
    EXPECT_FALSE(is_shell_tool_name("bash_poll"));
    EXPECT_FALSE(is_shell_tool_name("bash_kill"));
}

TEST(BuiltinTools, EachFileToolHasAWorldOfItsOwn) {
    kernel::ToolRegistry registry;
    register_builtin_tools(registry, /*allow_images=*/false, config::ProductDirs{});
    // The cast gives null both when the name is not registered and when another type is registered
    // under it, so one check covers both.
    auto read = std::dynamic_pointer_cast<ReadFileTool>(registry.find("read_file"));
    auto write = std::dynamic_pointer_cast<WriteFileTool>(registry.find("write_file"));
    auto edit = std::dynamic_pointer_cast<EditFileTool>(registry.find("edit_file"));
    auto list = std::dynamic_pointer_cast<ListDirectoryTool>(registry.find("list_directory"));
    auto grep = std::dynamic_pointer_cast<GrepTool>(registry.find("grep"));
    auto glob = std::dynamic_pointer_cast<GlobTool>(registry.find("glob"));
    // This has to be an assertion that ends the test, because the pointers are dereferenced right
    // below.
    ASSERT_TRUE(read && write && edit && list && grep && glob);
    // The set is keyed by address, so two tools sharing one world would leave fewer than six
    // members.
    const std::set<world::World*> worlds{read->world().get(), write->world().get(), edit->world().get(),
                                         list->world().get(), grep->world().get(), glob->world().get()};
    EXPECT_EQ(worlds.size(), 6u);
    EXPECT_EQ(read->world()->describe(), "local, unfenced");
    // For these three it is enough that the expected type is registered under the name.
    EXPECT_NE(std::dynamic_pointer_cast<BashTool>(registry.find("bash")), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<AstGrepTool>(registry.find("ast_grep")), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<OpenFileTool>(registry.find("open_file")), nullptr);
}

}  // namespace
}  // namespace quorvel::capabilities::tools
