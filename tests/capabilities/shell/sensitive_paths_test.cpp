// The sensitive-location policy on texts and single paths, and the whole-call check on a real
// temporary tree: links, `cd` chains, input redirections and the product's credential files.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/shell/sensitive_call.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "capabilities/world/local_world.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::shell::sensitive_path {
namespace {

namespace fs = std::filesystem;

// Sets only the data directory. The other fields keep their defaults, among them project_dir_name,
// which the /srv/.quorvel rows of TextTable depend on.
config::ProductDirs dirs_at(const fs::path& data) {
    config::ProductDirs dirs;
    dirs.user_data_dir = data;
    return dirs;
}

// The policy's data directory is spelled with capitals while the rows use /data/quorvel, so these
// matches also prove that letter case is ignored.
TEST(SensitivePaths, TextTable) {
    const SensitivePaths policy(dirs_at("/Data/Quorvel"));
    // The raw strings hold JSON, where a doubled backslash stands for one, so the first path is
    // C:\proj\.env. Template names such as .env.example pass, but do not excuse a neighbour: `cat
    // .env.example .env.prod` is sensitive. Values are found at depth too, as in the object inside
    // a list, and text that is not JSON is checked as it stands.
    const std::pair<std::string, bool> cases[] = {
        {R"({"path":"C:\\proj\\.env"})", true},
        {R"({"path":"C:\\proj\\.env.example"})", false},
        {R"({"path":"C:\\proj\\.env.local"})", true},
        {R"({"path":"a/.env.Sample"})", false},
        {R"({"path":"a/.env.-x"})", true},
        {R"({"command":"cat .env.example .env.prod"})", true},
        {R"({"command":"cat ~/.ssh/id_rsa"})", true},
        {R"({"path":"C:\\Users\\me\\.aws\\credentials"})", true},
        {R"({"path":"/home/me/.AWS/config"})", true},
        {R"({"path":"deploy/key.pem.bak"})", true},
        {R"({"path":"/data/quorvel/auth.toml"})", true},
        {R"({"path":"/data/quorvel/config.toml"})", true},
        {R"({"path":"/srv/config.toml"})", false},
        {R"({"path":"/srv/.quorvel/config.toml"})", true},
        {R"({"path":"/srv/.quorvel/auth/token"})", true},
        {R"({"list":["x",{"deep":"C:\\K\\.kube\\config"}]})", true},
        {R"({"\\.kube":"x"})", false},
        {R"({"path":"src/main.rs"})", false},
        {"plain words about environments", false},
        {"echo '.env'", true},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(policy.is_sensitive(text), expected) << text;
}

TEST(SensitivePaths, CredentialFilesAndPaths) {
    // The base is lowercased, its backslashes become slashes and the trailing one is dropped
    // before the names are added. "auth/" keeps its slash because it stands for a directory.
    EXPECT_EQ(credential_files("C:\\Users\\Me\\.quorvel\\"),
              (std::vector<std::string>{"c:/users/me/.quorvel/auth.toml", "c:/users/me/.quorvel/auth/",
                                        "c:/users/me/.quorvel/config.toml", "c:/users/me/.quorvel/mcp_auth.toml"}));
    // No data directory gives no entries; joining the names to an empty base would yield paths at
    // the root, such as /auth.toml.
    EXPECT_TRUE(credential_files("").empty());

    // The false rows mark the borders: config.toml counts directly in the data directory but not
    // in sub, /d/qq merely shares leading letters with /d/q, and authority is not inside auth.
    const std::pair<fs::path, bool> files[] = {
        {"/d/q/auth.toml", true}, {"/d/q/auth.toml.bak", true}, {"/d/q/auth", true},
        {"/d/q/auth/x", true},    {"/d/q/config.toml", true},   {"/d/q/sub/config.toml", false},
        {"/d/q", false},          {"/d/qq/auth.toml", false},   {"/d/q/authority", false},
    };
    for (const auto& [path, expected] : files) EXPECT_EQ(is_product_credential_file(path, "/d/q"), expected) << path;

    config::ProductDirs custom = dirs_at("/d/q");
    // Without a project directory name, .quorvel inside a work folder is an ordinary directory, so
    // the config.toml below it is no longer sensitive. Files in the data directory and names like
    // .env still are.
    custom.project_dir_name.clear();
    const SensitivePaths policy(custom);
    EXPECT_TRUE(policy.is_sensitive_path("/d/q/mcp_auth.toml"));
    EXPECT_TRUE(policy.is_sensitive_path("/work/.env"));
    EXPECT_FALSE(policy.is_sensitive_path("/work/.quorvel/config.toml"));
    EXPECT_FALSE(policy.is_sensitive_path("/work/src/a.txt"));
}

TEST(SensitivePaths, ArgumentAndCommandPieces) {
    // Results come in a fixed key order, file_path, path, then file_paths, not in the order of the
    // JSON text. The number 3 in the list and the unknown key x are skipped.
    EXPECT_EQ(extract_target_paths(R"({"file_paths":["c",3,"d"],"path":"b","file_path":"a","x":"y"})"),
              (std::vector<std::string>{"a", "b", "c", "d"}));
    // A value of the wrong type, like text that does not parse, gives an empty list instead of an
    // error.
    EXPECT_TRUE(extract_target_paths(R"({"path":7})").empty());
    EXPECT_TRUE(extract_target_paths("not json").empty());

    for (const char* word : {"a.txt", "dir/x", "~/.env"}) EXPECT_TRUE(is_plain_operand(word)) << word;
    // Options, globs, expansions and assignments are refused, since their text is not simply the
    // name of a file.
    for (const char* word : {"", "-f", "*.txt", "a?", "[ab]", "$X", "`x`", "{a,b}", "k=v"})
        EXPECT_FALSE(is_plain_operand(word)) << word;

    EXPECT_EQ(command_basename("'/usr/bin/cat'"), "cat");
    EXPECT_EQ(command_basename("C:\\bin\\cd"), "cd");

    // `<&3` copies a descriptor and `> out` writes, so neither is listed; `0<` is an input
    // redirection with its descriptor spelled out.
    EXPECT_EQ(input_redirect_targets("sort < 'a b' <&3 0< c > out"), (std::vector<std::string>{"a b", "c"}));
    // An unclosed quote gives no result at all, which a caller can tell apart from a line without
    // redirections.
    EXPECT_FALSE(input_redirect_targets("sort < 'a"));
}

class SensitiveCallTest : public ::testing::Test {
protected:
    testing::TempTree tree;
    async::Runtime runtime;
    std::shared_ptr<world::LocalWorld> world = world::LocalWorld::unfenced();
    fs::path data;
    fs::path project;

    void SetUp() override {
        data = tree.dir("home/.quorvel");
        tree.file("home/.quorvel/auth.toml", "[login]");
        tree.file("home/.ssh/id_ed25519", "KEY");
        project = tree.dir("project");
        tree.file("project/src/main.rs", "fn main() {}");
        tree.file("project/.env", "A=1");
        tree.file("project/.env.example", "A=");
        tree.file("project/secrets/key.txt", "k");
        // Neither link has a telling name, so a hit on `innocent` or `stored` can come only from
        // following it to the key or the data directory.
        tree.link("project/innocent", tree / "home/.ssh/id_ed25519");
        tree.link("project/stored", data);
    }

    // The check takes the arguments as JSON text and runs asynchronously, so they are dumped first
    // and block_on waits for the answer. The policy is built here because data is not known until
    // SetUp has run.
    bool touches(const nlohmann::json& args, const fs::path& cwd) {
        const SensitivePaths policy(dirs_at(data));
        return runtime.block_on(call_touches_sensitive_path(policy, args.dump(), cwd, *world));
    }
    bool runs(const std::string& command, const fs::path& cwd) { return touches({{"command", command}}, cwd); }
};

TEST_F(SensitiveCallTest, PathArgumentsFollowLinks) {
    EXPECT_TRUE(touches({{"file_path", "innocent"}}, project));
    EXPECT_TRUE(touches({{"path", "stored/auth.toml"}}, project));
    // One sensitive entry is enough, even after a harmless one.
    EXPECT_TRUE(touches({{"file_paths", {"src/main.rs", ".env"}}}, project));
    EXPECT_FALSE(touches({{"file_path", "src/main.rs"}}, project));
    EXPECT_FALSE(touches({{"file_path", ".env.example"}}, project));
    // A path that does not exist cannot be resolved through links, and that alone must not make it
    // sensitive.
    EXPECT_FALSE(touches({{"file_path", "missing/dir/x.txt"}}, project));
}

TEST_F(SensitiveCallTest, ShellOperandsDirectoryChangesAndRedirections) {
    // Operands are resolved against the directory reached by the preceding `cd` steps: `cd src &&
    // cat ../innocent` ends at the link in project. Where the line cannot be followed, as with `cd
    // $d` or an unclosed quote, the answer is true.
    const std::pair<std::string, bool> cases[] = {
        {"cat src/main.rs", false},
        {"cat innocent", true},
        {"cat ./stored/auth.toml", true},
        {"cat .env.example", false},
        {"cd secrets && cat key.txt", true},  // the directory itself is named by "/secrets/"
        {"cd src && cat ../innocent", true},
        {"cd stored && cat auth.toml", true},
        {"cd src; cd ..; cat innocent", true},
        {"sort < innocent", true},
        {"sort < src/main.rs", false},
        {"cd stored && sort < auth.toml", true},
        {"cd $HOME", true},
        {"cd", true},
        {"cd -P src && ls", false},
        {"for d in a b; do cd $d; done", true},
        {"cat 'unterminated", true},
        {"echo x > .env", true},  // the text check: ".env" meets the closing quote of the value
        {"echo x > notes.txt", false},
        {"cat *.rs", false},
        {"ls -la src", false},
        // Quoting inside a word still names the same file.
        {"cat .e'n'v", true},
        {"cat .en\\v", true},
        {"cat \"inno\"cent", true},
        {"sort < .e\"nv\"", true},
        {"cd st'ored' && cat auth.toml", true},
        {"cat src/ma'in'.rs", false},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(runs(command, project), expected) << command;

    // A product credential file through an input redirection from the data directory itself.
    EXPECT_TRUE(runs("sort < auth.toml", data));
    // The same command run from project names an ordinary auth.toml, so the file name alone does
    // not decide.
    EXPECT_FALSE(runs("sort < auth.toml", project));
}

TEST_F(SensitiveCallTest, TooManyFollowedDirectoriesCountAsSensitive) {
    // Each `cd` resolves against every directory followed so far, doubling the set.
    std::string chain;
    // None of d0 to d5 exists in the tree or has a sensitive name, so only the number of
    // directories can change the result.
    for (int i = 0; i < 6; ++i) chain += "cd d" + std::to_string(i) + "; ";
    // Starting from project alone, six steps give 2 to the power of 6, which is still accepted.
    EXPECT_FALSE(runs(chain + "ls", project));  // 64 directories
    // The seventh step doubles 64 to 128 and passes the limit; the call then counts as sensitive
    // rather than being checked in part.
    EXPECT_TRUE(runs(chain + "cd d6; ls", project));  // 128
}

}  // namespace
}  // namespace quorvel::capabilities::shell::sensitive_path
