// Permission settings files: their order, read-once paths, the trust a shared project file needs
// to allow anything, and every refusal with its text, over real temporary trees.
#include "coding/permission_settings/load_permission_settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/permissions.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::permission_settings {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScratchDir;
using quorvel::testing::write_text;
using Texts = std::vector<std::string>;

// A home (the user data directory) and a project checkout side by side.
class SettingsTree : public ::testing::Test {
protected:
    // `home` and `project` are built from `scratch`, so it must be declared before them.
    ScratchDir scratch;
    fs::path home = scratch / "home";
    fs::path project = scratch / "project";

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(project);
    }
    // Trust defaults to untrusted, so a test that expects a shared project file to allow something
    // has to ask for it.
    Result<LoadedPermissionSettings> load(const config::PermissionsConfig& configured = {},
                                          ProjectTrust trust = ProjectTrust::untrusted,
                                          std::string_view project_dir = ".quorvel") {
        return load_permission_settings(configured, home, project_dir, project, trust);
    }
    // Flattens each rule to "text [source]", so that one vector comparison checks the rules, their
    // order and the file each came from.
    static Texts texts(const std::vector<capabilities::shell::permission_rules::PermissionRule>& rules) {
        Texts out;
        for (const auto& rule : rules) out.push_back(rule.text + " [" + std::string(rule.source_or_default()) + "]");
        return out;
    }
};

TEST_F(SettingsTree, EveryFileInOrderAfterTheConfiguredRules) {
    // The rows stand in the expected reading order: user folder, `.claude`, then the product's own
    // folder, with the shared file before the local one in each. The shared project files here
    // hold no allow rules, which is why an untrusted load ends without warnings. Keys such as
    // `model` and `env` are there to be passed over.
    const std::pair<fs::path, std::string> files[] = {
        {home / "settings.json", R"j({"permissions": {"allow": ["Read"], "deny": ["Bash(rm *)"]}})j"},
        {home / "settings.local.json", R"j({"permissions": {"allow": ["Bash(ls *)"]}})j"},
        {project / ".claude/settings.json", R"j({"permissions": {"deny": ["WebFetch"]}, "model": "x"})j"},
        {project / ".claude/settings.local.json", R"j({"permissions": {"allow": ["Bash(make *)"]}})j"},
        {project / ".quorvel/settings.json", R"j({"env": {}})j"},
        {project / ".quorvel/settings.local.json", R"j({"permissions": {"allow": [], "deny": ["Bash(curl *)"]}})j"},
    };
    // write_text has to create the parent folders too, since SetUp makes only `home` and
    // `project`.
    for (const auto& [path, text] : files) write_text(path, text);
    config::PermissionsConfig configured;
    configured.allow = {"Bash(git *)"};
    configured.deny = {"Bash(git push *)"};

    auto loaded = load(configured);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    std::vector<fs::path> read;
    // The same table gives the expected list, so `.quorvel/settings.json` must be reported as read
    // although it has no `permissions` member.
    for (const auto& [path, text] : files) read.push_back(path);
    EXPECT_EQ(loaded->files, read);
    // `searched` holds folders, one entry for each, while `files` holds the settings files found
    // in them.
    EXPECT_EQ(loaded->searched, (std::vector<fs::path>{home, project / ".claude", project / ".quorvel"}));
    // Rules from the configuration have no file, so this fixed label stands where the others show
    // a path.
    const std::string c = "startup configuration / injected rules";
    // Four rules are expected: one configured, one from each user file, and one from the local
    // `.claude` file. The last file's empty `allow` list adds nothing.
    EXPECT_EQ(texts(loaded->rules->allow()),
              (Texts{"Bash(git *) [" + c + "]", "Read [" + (home / "settings.json").string() + "]",
                     "Bash(ls *) [" + (home / "settings.local.json").string() + "]",
                     "Bash(make *) [" + (project / ".claude/settings.local.json").string() + "]"}));
    // Both sides of a decision keep the same order, the configured rule first and then the files
    // in the order they were read.
    EXPECT_EQ(texts(loaded->rules->deny()),
              (Texts{"Bash(git push *) [" + c + "]", "Bash(rm *) [" + (home / "settings.json").string() + "]",
                     "WebFetch [" + (project / ".claude/settings.json").string() + "]",
                     "Bash(curl *) [" + (project / ".quorvel/settings.local.json").string() + "]"}));
    EXPECT_TRUE(loaded->warnings.empty());
}

TEST_F(SettingsTree, NoFilesLeaveTheConfiguredRulesAlone) {
    config::PermissionsConfig configured;
    // The second rule has no closing parenthesis. It is dropped with a warning and `Read`
    // survives, whereas the same kind of mistake inside a settings file fails the whole load, as
    // the refusal table below shows.
    configured.allow = {"Read", "Bash(x"};
    auto loaded = load(configured);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(loaded->files.empty());
    EXPECT_EQ(texts(loaded->rules->allow()), Texts{"Read [startup configuration / injected rules]"});
    EXPECT_TRUE(loaded->rules->deny().empty());
    // The configuration's own malformed rule is a warning, not a failure.
    EXPECT_EQ(loaded->warnings, Texts{"[permissions] ignoring malformed rule Bash(x (expected `Tool` or "
                                      "`Tool(pattern)`, e.g. `Bash(git *)`)"});
}

TEST_F(SettingsTree, APathReachedTwiceIsReadOnce) {
    write_text(project / ".claude/settings.json", R"j({"permissions": {"deny": ["Bash(rm *)"]}})j");
    // Naming the project folder `.claude` makes two of the searched folders one and the same.
    // Reading it twice would list the file twice and give two deny rules instead of one.
    auto same_dir = load({}, ProjectTrust::untrusted, ".claude");
    ASSERT_TRUE(same_dir) << same_dir.error().to_string();
    EXPECT_EQ(same_dir->files, std::vector<fs::path>{project / ".claude/settings.json"});
    EXPECT_EQ(same_dir->rules->deny().size(), 1u);

    // Started in the home folder: the per-project directory is the user data directory, whose
    // files are the person's own and count in full.
    write_text(home / "settings.json", R"j({"permissions": {"allow": ["Bash(ls *)"]}})j");
    // Project root `scratch` joined with folder name `home` gives the user data directory again.
    // Treated as a shared project file, its allow rule would be dropped with a warning in this
    // untrusted load; the one rule and the empty warnings show that it counts as a user file.
    auto in_home = load_permission_settings({}, home, "home", scratch.path(), ProjectTrust::untrusted);
    ASSERT_TRUE(in_home) << in_home.error().to_string();
    EXPECT_EQ(in_home->files, std::vector<fs::path>{home / "settings.json"});
    EXPECT_EQ(in_home->rules->allow().size(), 1u);
    EXPECT_TRUE(in_home->warnings.empty());
}

// A cloned repository commits its shared settings files: they may deny, but allow nothing until
// the person trusts the project. Local and user files apply as written.
TEST_F(SettingsTree, SharedProjectFilesAllowOnlyInATrustedProject) {
    // The four files hold five allow rules between them: two here, and one each in the shared
    // product file, the local file and the user file. The deny rule in this file must hold in both
    // trust states.
    write_text(project / ".claude/settings.json",
               R"j({"permissions": {"allow": ["Bash(*)", "Write"], "deny": ["Bash(rm *)"]}})j");
    write_text(project / ".quorvel/settings.json", R"j({"permissions": {"allow": ["WebFetch"]}})j");
    write_text(project / ".quorvel/settings.local.json", R"j({"permissions": {"allow": ["Bash(make *)"]}})j");
    write_text(home / "settings.json", R"j({"permissions": {"allow": ["Read"]}})j");

    auto untrusted = load();
    ASSERT_TRUE(untrusted) << untrusted.error().to_string();
    // Two of the five allow rules remain, those of the user file and the local file. The user file
    // comes first because its folder is read first.
    EXPECT_EQ(texts(untrusted->rules->allow()),
              (Texts{"Read [" + (home / "settings.json").string() + "]",
                     "Bash(make *) [" + (project / ".quorvel/settings.local.json").string() + "]"}));
    EXPECT_EQ(texts(untrusted->rules->deny()), Texts{"Bash(rm *) [" + (project / ".claude/settings.json").string() + "]"});
    // There is one warning for each file, not for each rule: the `.claude` file loses two allow
    // rules but is named once.
    EXPECT_EQ(untrusted->warnings,
              (Texts{"ignoring the allow rules of " + (project / ".claude/settings.json").string() +
                         ": a project's shared settings can only deny until the project is trusted",
                     "ignoring the allow rules of " + (project / ".quorvel/settings.json").string() +
                         ": a project's shared settings can only deny until the project is trusted"}));
    // A file whose allow rules are ignored still counts as read, since its deny rules apply.
    EXPECT_EQ(untrusted->files.size(), 4u);

    auto trusted = load({}, ProjectTrust::trusted);
    ASSERT_TRUE(trusted) << trusted.error().to_string();
    // With trust the three ignored rules return: 2 + 1 from the shared files, 1 local and 1 user
    // rule make 5.
    EXPECT_EQ(trusted->rules->allow().size(), 5u);
    EXPECT_TRUE(trusted->warnings.empty());
}

TEST_F(SettingsTree, RefusalsNameTheFile) {
    struct Case {
        std::string name;
        // Builds the broken tree and returns the path that the error text must name. The folders
        // come in as arguments because each case runs in a tree of its own, not in the fixture's.
        std::function<fs::path(const fs::path& home, const fs::path& project)> arrange;  // the failing file
        std::string error;  // "{}" stands for the failing file
    };
    // The inner lambda captures `rel` and `text` by value because it is called long after this
    // helper has returned; references would dangle by then.
    const auto file = [](fs::path rel, std::string text) {
        return [rel, text](const fs::path&, const fs::path& project) {
            write_text(project / rel, text);
            return project / rel;
        };
    };
    // List positions in the messages count from zero, so `deny`[1] is the second entry, the number
    // 3. The broken JSON text is 17 characters long, and the reported column 17 is its last brace.
    const std::vector<Case> cases{
        {"directory",
         [](const fs::path&, const fs::path& project) {
             // The folder is created at the settings file's own path, so the path exists but is
             // not a file.
             fs::create_directories(project / ".claude/settings.json");
             return project / ".claude/settings.json";
         },
         "invalid permission settings in {}: expected a regular file"},
        {"symbolic link",
         [](const fs::path& home, const fs::path& project) {
             // The link's target is valid and would allow every Bash command, so the case fails if
             // the link is followed.
             write_text(home / "elsewhere.json", R"j({"permissions": {"allow": ["Bash(*)"]}})j");
             fs::create_directories(project / ".claude");
             fs::create_symlink(home / "elsewhere.json", project / ".claude/settings.local.json");
             return project / ".claude/settings.local.json";
         },
         "invalid permission settings in {}: expected a regular file"},
        {"named pipe",
         [](const fs::path&, const fs::path& project) {
             fs::create_directories(project / ".quorvel");
             // Opening a pipe for reading normally blocks until a writer appears, and none ever
             // does here. The file type therefore has to be checked before such an open, or the
             // test would hang.
             EXPECT_EQ(::mkfifo((project / ".quorvel/settings.json").c_str(), 0600), 0);
             return project / ".quorvel/settings.json";
         },
         "invalid permission settings in {}: expected a regular file"},
        {"parent is a file",
         [](const fs::path&, const fs::path& project) {
             // With a plain file in the folder's place, the lookup fails with "Not a directory"
             // and not with "No such file". A settings file that does not exist is fine, but this
             // error has to be reported.
             write_text(project / ".claude", "not a folder");
             return project / ".claude/settings.json";
         },
         "cannot read permissions from {}: Not a directory"},
        {"not JSON", file(".claude/settings.json", "{\"permissions\": {"),
         "invalid permission settings in {}: invalid JSON at line 1, column 17: syntax error while parsing object key - "
         "unexpected end of input; expected string literal"},
        {"not an object", file(".claude/settings.json", "[]"),
         "invalid permission settings in {}: expected a JSON object"},
        {"permissions an array", file(".quorvel/settings.local.json", R"j({"permissions": ["Bash(*)"]})j"),
         "invalid permission settings in {}: permissions must be an object"},
        {"allow not a list", file(".claude/settings.json", R"j({"permissions": {"allow": "Bash(*)"}})j"),
         "invalid permission settings in {}: `allow`: invalid type, expected a sequence"},
        {"deny holds a number", file(".claude/settings.json", R"j({"permissions": {"deny": ["Read", 3]}})j"),
         "invalid permission settings in {}: `deny`[1]: invalid type, expected a string"},
        {"unclosed rule", file(".quorvel/settings.json", R"j({"permissions": {"allow": ["Read", "Bash("]}})j"),
         "invalid permission rule in {} (expected Tool or Tool(pattern))"},
        {"blank deny rule", file(".claude/settings.local.json", R"j({"permissions": {"deny": [" "]}})j"),
         "invalid permission rule in {} (expected Tool or Tool(pattern))"},
    };
    for (const Case& c : cases) {
        // Adds the case name to failures reported inside this iteration, including those of the
        // ASSERT below.
        SCOPED_TRACE(c.name);
        // A new tree for each case matters because loading ends at the first failure, so leftovers
        // of an earlier case could hide the file under test.
        ScratchDir tree;
        const fs::path home = tree / "home";
        const fs::path project = tree / "project";
        fs::create_directories(home);
        fs::create_directories(project);
        const fs::path failing = c.arrange(home, project);
        std::string expected = c.error;
        // Replaces the two characters of the marker with the path. Each error text in the table
        // must contain `{}`: without it find returns npos, and replace throws.
        expected.replace(expected.find("{}"), 2, failing.string());
        auto loaded = load_permission_settings({}, home, ".quorvel", project);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().to_string(), expected);
    }
}

TEST_F(SettingsTree, TheFirstFailureEndsLoading) {
    // Both files are broken, each in a different way. The user folder is read before the
    // project's, so the message must be about this file and never mention the project file.
    write_text(home / "settings.local.json", "[]");
    write_text(project / ".claude/settings.json", R"j({"permissions": 1})j");
    auto loaded = load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(),
              "invalid permission settings in " + (home / "settings.local.json").string() + ": expected a JSON object");
}

}  // namespace
}  // namespace quorvel::coding::permission_settings
