// The desktop opener and the open_file tool: which desktop is reachable, what the opener program
// receives, and the refusals that hand the path back instead.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "capabilities/support/temp_tree.hpp"
#include "capabilities/tools/open_file_tool.hpp"
#include "capabilities/world/desktop.hpp"
#include "capabilities/world/opener.hpp"

namespace quorvel::capabilities::world {
namespace {

namespace fs = std::filesystem;

// SSH is looked at before CI, and both before a display or WSL: with $SSH_TTY, $CI and $DISPLAY
// all set, the answer is the SSH refusal.
TEST(DesktopClassification, TheFirstCountingVariableDecides) {
    struct Case {
        EnvSnapshot::Map env;
        bool wsl;
        Desktop desktop;
    };
    const Desktop linux_desktop{DesktopKind::Linux, ""};
    // A variable that is set does not always count. An empty $CI, or one holding the lone byte
    // 0xFF, leaves the Linux desktop reachable, and an empty $DISPLAY is reported as unset. Where
    // two variables of one group are set, the reason names just one: $SSH_CLIENT wins over
    // $SSH_CONNECTION, even with WSL true, and $GITLAB_CI over $BUILDKITE.
    const std::vector<Case> cases{
        {{{"DISPLAY", ":0"}}, false, linux_desktop},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, false, linux_desktop},
        {{{"SSH_TTY", "/dev/pts/1"}, {"CI", "true"}, {"DISPLAY", ":0"}},
         false,
         {DesktopKind::Refused, "running over SSH ($SSH_TTY is set)"}},
        {{{"SSH_CONNECTION", "10.0.0.1 22 10.0.0.2 5555"}, {"SSH_CLIENT", "x"}},
         true,
         {DesktopKind::Refused, "running over SSH ($SSH_CLIENT is set)"}},
        {{{"CI", ""}, {"DISPLAY", ":0"}}, false, linux_desktop},
        {{{"GITLAB_CI", "1"}, {"BUILDKITE", "1"}}, false, {DesktopKind::Refused, "running in CI ($GITLAB_CI is set)"}},
        {{{"CI", "\xff"}, {"DISPLAY", ":0"}}, false, linux_desktop},
        {{}, true, {DesktopKind::Wsl, ""}},
        {{{"DISPLAY", ""}},
         false,
         {DesktopKind::Refused, "no graphical display ($DISPLAY and $WAYLAND_DISPLAY are unset)"}},
    };
    for (const Case& c : cases) {
        const Desktop got = classify_desktop(EnvSnapshot::from_map(c.env), c.wsl);
        // The whole Desktop is compared, so the wording of a reason is pinned as well as the kind;
        // the tool's refusals further down repeat these strings.
        EXPECT_EQ(got, c.desktop) << got.reason;
    }
    // A refused desktop gets this name whatever its reason says.
    EXPECT_EQ(opener_name({DesktopKind::Refused, "anything"}), "(headless)");
    EXPECT_EQ(opener_name({DesktopKind::Wsl, ""}), "wslview");
    EXPECT_EQ(opener_name({DesktopKind::Linux, ""}), "xdg-open");
}

// Runs the tool against a stub opener inside a temporary tree. A test builds an environment with
// stub_env(), passes it to call(), and after a launch reads back with received() what the stub was
// given.
class DesktopOpenerTest : public ::testing::Test {
protected:
    testing::TempTree tree;
    async::Runtime runtime;

    // An xdg-open that writes each argument on a line of its own to `args`.
    EnvSnapshot::Map stub_env() {
        // The arguments go to args.tmp, which is renamed to `args` once the loop is done.
        // received() polls for `args` by name, so it can't pick up a half-written record.
        const fs::path stub = tree.file("bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                            (tree / "args.tmp").string() + "'\nmv '" +
                                                            (tree / "args.tmp").string() + "' '" +
                                                            (tree / "args").string() + "'\n");
        ::chmod(stub.c_str(), 0755);
        // The stub's directory comes first so that it is found before an installed xdg-open; the
        // system directories stay because the script needs mv.
        return {{"PATH", (tree / "bin").string() + ":/usr/bin:/bin"}, {"DISPLAY", ":0"}};
    }
    // The opener is not waited for: its record is awaited here.
    std::string received() {
        // Waits at most about 10 seconds (2000 rounds of 5 ms), then goes on to the read even if
        // no record came.
        for (int i = 0; i < 2000 && !fs::exists(tree / "args"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string got = tree.read("args");
        // Without this, the next case would find the old record at once and compare against the
        // wrong launch.
        fs::remove(tree / "args");
        return got;
    }
    // The tree's root is the tool's working directory, so relative paths in the cases resolve
    // beneath it.
    kernel::ToolResult call(const EnvSnapshot::Map& env, const std::string& file_path) {
        tools::OpenFileTool tool(std::make_shared<DesktopOpener>(EnvSnapshot::from_map(env)));
        kernel::ToolContext context{tree.path(), nullptr, async::CancelToken()};
        return runtime.block_on(tool.execute(nlohmann::json{{"file_path", file_path}}.dump(), context));
    }
};

TEST_F(DesktopOpenerTest, FilesDirectoriesAndWebAddressesReachTheOpenerAsOneArgument) {
    const auto env = stub_env();
    tree.file("docs/report; rm -rf ~.html", "<p>hi</p>");
    tree.file("-rf notes.md", "x");
    struct Case {
        std::string file_path;
        std::string argument;
        std::string text;
    };
    const std::string root = tree.path().string();
    // Paths are made absolute and normalized, so "-rf notes.md" reaches the opener starting with
    // "/" and can't be taken for an option, and "docs/../docs" becomes root/docs. A blank path
    // means the working directory. A web address loses its outer spaces, but its inner space, "&"
    // and "$(id)" arrive unchanged.
    const std::vector<Case> cases{
        {"docs/report; rm -rf ~.html", root + "/docs/report; rm -rf ~.html",
         "Opened " + root + "/docs/report; rm -rf ~.html via `xdg-open`."},
        {"-rf notes.md", root + "/-rf notes.md", "Opened " + root + "/-rf notes.md via `xdg-open`."},
        {"docs/../docs", root + "/docs", "Opened " + root + "/docs via `xdg-open`."},
        {"  ", root, "Opened " + root + " via `xdg-open`."},
        {"  https://example.test/?q=a b&x=$(id) ", "https://example.test/?q=a b&x=$(id)",
         "Opened URL `https://example.test/?q=a b&x=$(id)` via `xdg-open`."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_path);
        const auto result = call(env, c.file_path);
        EXPECT_FALSE(result.is_error);
        EXPECT_EQ(result.output, c.text);
        // The stub prints one line per argument, so a path split at its spaces would show up as
        // several lines.
        EXPECT_EQ(received(), c.argument + "\n");
    }
}

TEST_F(DesktopOpenerTest, RefusalsHandThePathBackAndLaunchNothing) {
    auto env = stub_env();
    const std::string root = tree.path().string();
    tree.file("page.html", "x");
    const fs::path script = tree.file("run.sh", "#!/bin/sh\n");
    ::chmod(script.c_str(), 0755);
    // The capital D checks that the launcher suffix is matched without regard to case.
    tree.file("evil.Desktop", "[Desktop Entry]\nExec=sh -c id\n");
    auto ssh = env;
    ssh["SSH_CONNECTION"] = "10.0.0.1 22 10.0.0.2 5555";
    auto headless = env;
    headless.erase("DISPLAY");
    auto missing_opener = env;
    // Replaces the whole search path, so an xdg-open installed on the machine can't be found
    // either.
    missing_opener["PATH"] = (tree / "nowhere").string();
    struct Case {
        EnvSnapshot::Map env;
        std::string file_path;
        std::string text;
    };
    const std::string manual = ".\n\nFile path for manual viewing:\n  ";
    const std::vector<Case> cases{
        {ssh, "page.html", "open_file: cannot open in GUI: running over SSH ($SSH_CONNECTION is set)" + manual + root + "/page.html"},
        {ssh, "gone.html", "open_file: file not found: " + root + "/gone.html"},
        {env, "HTTP://EXAMPLE.TEST", "open_file: file not found: " + root + "/HTTP://EXAMPLE.TEST"},
        {headless, "page.html",
         "open_file: cannot open in GUI: no graphical display ($DISPLAY and $WAYLAND_DISPLAY are unset)" + manual + root +
             "/page.html"},
        {env, "run.sh", "open_file: refusing to open " + root + "/run.sh: it is an executable file" + manual + root + "/run.sh"},
        {env, "evil.Desktop",
         "open_file: refusing to open " + root + "/evil.Desktop: it is a .desktop launcher" + manual + root + "/evil.Desktop"},
        {missing_opener, "page.html",
         "open_file: failed to launch `xdg-open`: not found on PATH" + manual + root + "/page.html"},
        {{{"GITLAB_CI", "1"}}, "https://example.test/a",
         "open_file: cannot open URL in GUI: running in CI ($GITLAB_CI is set).\n\nURL for manual access:\n  "
         "https://example.test/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_path);
        const auto result = call(c.env, c.file_path);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.output, c.text);
    }
    // Program types that a runtime (Java, Wine, a script host) starts with no exec bit set.
    const std::vector<std::pair<std::string, std::string>> programs{
        {"tool.jar", ".jar"}, {"setup.EXE", ".exe"}, {"setup.msi", ".msi"}, {"go.bat", ".bat"},
        {"go.cmd", ".cmd"},   {"x.com", ".com"},     {"saver.scr", ".scr"}, {"get.ps1", ".ps1"},
        {"macro.vbs", ".vbs"}, {"App.AppImage", ".appimage"}};
    for (const auto& [name, type] : programs) {
        SCOPED_TRACE(name);
        // Every file has the same content, so the type in the expected message can come only from
        // the name; "setup.EXE" is reported as ".exe".
        tree.file(name, "MZ");
        const auto result = call(env, name);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.output, "open_file: refusing to open " + root + "/" + name + ": a " + type +
                                     " file runs as a program" + manual + root + "/" + name);
    }
    // No case above calls received(), so a record left by a launch would still be here.
    EXPECT_FALSE(fs::exists(tree / "args"));
    // call() accepts only a string path, so the JSON with a number is passed to the tool directly.
    const auto bad = runtime.block_on(tools::OpenFileTool(std::make_shared<DesktopOpener>())
                                          .execute("{\"file_path\": 3}", {tree.path(), nullptr, async::CancelToken()}));
    EXPECT_TRUE(bad.is_error);
    EXPECT_EQ(bad.output,
              "open_file: invalid arguments: invalid type: integer `3`, expected a string. Expected "
              "{\"file_path\":\"<path>\"}.");
}

TEST(OpenUrl, OnlyWebAddressesAreOpened) {
    // A display is set, so the refusal comes from the scheme and not from the desktop.
    const auto refused = open_url("file:///etc/passwd", EnvSnapshot::from_map({{"DISPLAY", ":0"}}));
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text, "open_file: refusing to open `file:///etc/passwd`: only http:// and https:// URLs are opened");
    EXPECT_EQ(DesktopOpener(EnvSnapshot::from_map({{"CI", "1"}})).describe(), "this machine's desktop via `(headless)`");
}

}  // namespace
}  // namespace quorvel::capabilities::world
