// Scope checks of a delegated agent's file calls over a real tree with links, beside a folder
// whose name shares the working directory's prefix.
#include "capabilities/tools/scope_gate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/scratch_tree.hpp"

namespace quorvel::capabilities::tools::scope_gate {
namespace {

namespace fs = std::filesystem;

// s/src is the working directory, s/srcs a sibling outside it.
class ScopeGateTree : public ::testing::Test {
protected:
    // Declared before the two paths because their initializers create folders in it; members are
    // initialized in declaration order.
    quorvel::testing::ScratchTree s;
    fs::path wd = s.dir("src");
    // As plain text "srcs" begins with "src", so a check that compares strings instead of path
    // components would take this folder for part of the working directory.
    fs::path out = s.dir("srcs");

    // Builds the cases the path checks must tell apart: a link leading out, a link to a file that
    // does not exist, a link that stays inside and one to a nested folder.
    void SetUp() override {
        s.file("src/lib/a.rs");
        s.file("srcs/x.rs");
        s.link("src/out_link", out);
        // The target is never created, so the link dangles. Resolving only existing files would
        // miss that writing through it creates a file in `out`.
        s.link("src/dangle", out / "new.txt");
        s.link("src/in_link", wd / "lib");
        // Points two levels down, so ".." after it leads to src/docs and not to src.
        s.link("src/deep_link", s.dir("src/docs/sub"));
    }

    // Goes through the JSON library so that quotes and backslashes in a path are escaped properly.
    static std::string call(std::string_view path) { return nlohmann::json{{"file_path", path}}.dump(); }
};

// Works on the text alone, so none of these paths has to exist. A ".." at the root is dropped, but
// a relative path keeps the ones it cannot cancel: in "a/../../b" the first removes "a" and the
// second remains, giving "../b".
TEST(ScopeGateText, NormalizesLexically) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : std::initializer_list<Case>{{"/a/./b/../c", "/a/c"},
                                                     {"/../../x", "/x"},
                                                     {"/a/b/../../..", "/"},
                                                     {"a/../../b", "../b"},
                                                     {"/a//b/", "/a/b"}}) {
        EXPECT_EQ(normalize_lexically(c.in).generic_string(), c.out) << c.in;
    }
}

// Both checks compare whole path components: ".github" and "a.git" merely contain ".git" and must
// not be caught.
TEST(ScopeGateText, GitComponentsAndScopePrefixesCompareWholeComponents) {
    EXPECT_TRUE(touches_git_dir(".git/hooks/pre-commit"));
    EXPECT_TRUE(touches_git_dir("sub/.git/config"));
    EXPECT_FALSE(touches_git_dir(".github/workflows/ci.yml"));
    EXPECT_FALSE(touches_git_dir("a.git/x"));

    struct Case {
        std::vector<std::string> entries;
        const char* path;
        bool within;
    };
    // An empty entry stands for the whole tree, while an empty list admits nothing. ScopeMatcher
    // goes the other way and treats an empty pattern list as no restriction, so the two must not
    // be swapped carelessly.
    for (const Case& c : std::vector<Case>{{{"src"}, "src/lib/a.rs", true},
                                           {{"src"}, "srcs/a.rs", false},
                                           {{"src/a"}, "src/abc", false},
                                           {{"src/a"}, "src/a", true},
                                           {{"docs", ""}, "anything/else", true},
                                           {{}, "src/a.rs", false}}) {
        EXPECT_EQ(within_scope_prefixes(c.entries, c.path), c.within) << c.path;
    }
}

TEST(ScopeGateText, MatcherTakesDirectoriesOnlyFromPlainPrefixes) {
    const ScopeMatcher m = ScopeMatcher::from_patterns({"src/**", "**", "docs/*.md", "a{b,c}/**", "lib/x/**", "["});
    EXPECT_EQ(m.directories(), (std::vector<std::string>{"src", "", "lib/x"}));
    // The text keeps every pattern as given, even the broken "[", because it is what refusals show
    // as the declared scope.
    EXPECT_EQ(m.text(), "src/**, **, docs/*.md, a{b,c}/**, lib/x/**, [");

    const ScopeMatcher src = ScopeMatcher::from_patterns({"src/**", "["});  // a broken pattern is left out
    EXPECT_TRUE(src.matches("src/lib.rs"));
    EXPECT_TRUE(src.matches("src/a/b/c.rs"));
    EXPECT_FALSE(src.matches("srcs/a.rs"));
    EXPECT_FALSE(src.matches("docs/a.md"));
    // No patterns means everything is in scope, and the text then reads "**" instead of being
    // empty.
    EXPECT_TRUE(ScopeMatcher::from_patterns({}).matches("any/where.txt"));
    EXPECT_EQ(ScopeMatcher::from_patterns({}).text(), "**");
}

// The result is the path a write would really reach, relative to the working directory, or nullopt
// if that lies outside.
TEST_F(ScopeGateTree, RelativePathsStayInsideLexicallyAndThroughLinks) {
    struct Case {
        std::string path;
        std::optional<std::string> relative;
    };
    // Links are followed before ".." is applied. "out_link/../src/lib/a.rs" goes to srcs, up to
    // the common parent and back into src, so it ends inside. "deep_link/../x.md" goes to docs/sub
    // and up to docs, giving "docs/x.md". In "new/../../x" the first ".." cancels the missing
    // folder and the second leaves the working directory.
    const std::vector<Case> cases{
        {"lib/a.rs", "lib/a.rs"},
        {"./lib/../lib/a.rs", "lib/a.rs"},
        {(wd / ".." / "src" / "a.txt").string(), "a.txt"},
        {"../srcs/x.rs", std::nullopt},
        {(out / "x.rs").string(), std::nullopt},
        {"new/../../x", std::nullopt},
        {"out_link/x.rs", std::nullopt},            // a directory link leading out
        {"out_link/../src/lib/a.rs", "lib/a.rs"},  // ".." after a link: where the write lands
        {"deep_link/../x.md", "docs/x.md"},        // not "x.md", which a lexical reading gives
        {"dangle", std::nullopt},                    // a write would follow the dangling link out
        {"in_link/a.rs", "lib/a.rs"},                // a link that stays inside
        {"new/deeper/file.rs", "new/deeper/file.rs"},  // missing nested folders
        {"src\\x.rs", "src\\x.rs"},                  // a backslash is part of the name here
        {"~/x.rs", std::nullopt},                    // the home directory, as the tools read "~"
    };
    for (const Case& c : cases) EXPECT_EQ(relative_to_workdir(wd, c.path), c.relative) << c.path;
    // The working directory given through a link is compared by what it leads to.
    EXPECT_EQ(relative_to_workdir(s.link("wd_link", wd), "lib/a.rs"), "lib/a.rs");
}

TEST_F(ScopeGateTree, FilePathCallsAnswerTheirRefusals) {
    const CheckContext src_only{wd, ScopeMatcher::from_patterns({"src/**", "lib/**"})};
    // Everything is in scope here, so the refusals in rows using it come from the .git, location
    // and argument checks alone.
    const CheckContext everything{wd, ScopeMatcher::from_patterns({})};
    struct Case {
        const CheckContext* context;
        const char* tool;
        std::string arguments;
        // The message the call is refused with; nullopt means it may go ahead.
        std::optional<std::string> refusal;
    };
    // The .git rule stops write_file but lets read_file through. An absent, non-string or empty
    // path and unparsable arguments all end in the same message. For a path through a link, the
    // refusal quotes the path as the call gave it, not the place it leads to.
    const std::vector<Case> cases{
        {&src_only, "edit_file", call("lib/a.rs"), std::nullopt},
        {&src_only, "write_file", call("docs/a.md"), worker_out_of_scope_message("docs/a.md", "src/**, lib/**")},
        {&everything, "write_file", call(".git/hooks/pre-commit"), git_denied_message("write_file", ".git/hooks/pre-commit")},
        {&everything, "write_file", call(".github/workflows/ci.yml"), std::nullopt},
        {&everything, "read_file", call(".git/config"), std::nullopt},
        {&everything, "write_file", call("../srcs/x.rs"), outside_workdir_message("write_file", "../srcs/x.rs")},
        {&everything, "write_file", call("out_link/x.rs"), outside_workdir_message("write_file", "out_link/x.rs")},
        {&everything, "write_file", R"({"path":"a.rs"})", no_usable_path_message("write_file", "file_path")},
        {&everything, "edit_file", R"({"file_path":7})", no_usable_path_message("edit_file", "file_path")},
        {&everything, "edit_file", R"({"file_path":""})", no_usable_path_message("edit_file", "file_path")},
        {&everything, "edit_file", "not json", no_usable_path_message("edit_file", "file_path")},
    };
    for (const Case& c : cases) EXPECT_EQ(check_file_path_call(*c.context, c.tool, c.arguments), c.refusal) << c.arguments;
}

// The table above builds its expected texts with these same functions, so it would not notice a
// change of wording. The literals here pin it.
TEST(ScopeGateText, RefusalTextsReadAsTheModelSeesThem) {
    EXPECT_EQ(no_usable_path_message("write_file", "file_path"),
              "team write_file call has no usable `file_path`; cannot verify it is within scope.");
    EXPECT_EQ(worker_out_of_scope_message("docs/a.md", "src/**"),
              "worker edit out of scope: docs/a.md is not within the declared scope [src/**]. To change it, "
              "re-dispatch this worker with a wider scope that includes it.");
    // Unlike the worker text, this one names the tool that was refused.
    EXPECT_EQ(member_out_of_scope_message("edit_file", "docs/a.md", "src/**"),
              "team edit_file out of scope: docs/a.md is not within the declared scope [src/**]. Re-dispatch this "
              "member with a wider scope if it needs that path.");
    EXPECT_EQ(git_denied_message("write_file", ".git/config"),
              "team write_file denied: .git/config writes into a .git directory. Git internals (hooks, config) can "
              "run shell on the next git command and are never writable by a team child, whatever the scope.");
}

}  // namespace
}  // namespace quorvel::capabilities::tools::scope_gate
