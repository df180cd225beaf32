// The project rule writer on real files: the new file's layout, edits that keep the rest of the
// file, every refusal leaving the file as it was, the size limit, links, and a held lock.
#include "coding/permission_settings/allow_rule_writer.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/async/runtime.hpp"
#include "config/product_dirs.hpp"
#include "support/git_repo.hpp"

// POSIX leaves this declaration to the program. The held-lock test hands it to posix_spawnp so the
// child runs with this process's environment.
extern char** environ;

namespace quorvel::coding::permission_settings {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScratchDir;
using quorvel::testing::write_text;

// Binary mode keeps the bytes unconverted for the exact comparisons below. A file that cannot be
// opened reads as an empty string, so a check against real contents fails instead of throwing.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Members are initialised in declaration order, and each path is built from the one above it, so
// `scratch` has to stay first. The fixture creates neither `project` nor `dir`: tests that need
// the folder make it themselves, and the first test depends on its absence.
class AllowRuleWriter : public ::testing::Test {
protected:
    ScratchDir scratch;
    fs::path project = scratch / "project";
    fs::path dir = project / ".quorvel";
    fs::path file = dir / "settings.local.json";
    capabilities::shell::sensitive_path::SensitivePaths sensitive{config::ProductDirs{scratch / "data", ".quorvel", ".quorvel"}};

    // The argument order differs on purpose of reading: tests put the rule first, while the writer
    // takes the file first.
    Result<void> save(std::string_view rule, const fs::path& at) { return write_allow_rule(at, rule, sensitive, project); }
    Result<void> save(std::string_view rule) { return save(rule, file); }
    // The failure's text; "" on success.
    std::string failure(std::string_view rule) {
        // Success maps to the empty string, so comparing with an expected message also fails when
        // a write that should be refused goes through.
        auto r = save(rule);
        return r ? std::string() : r.error().to_string();
    }
};

TEST_F(AllowRuleWriter, ANewFileHoldsOnlyTheRuleInItsLayout) {
    // Neither the project nor its `.quorvel` folder exists yet, so this also requires the writer
    // to create the missing folders.
    ASSERT_TRUE(save("Bash(make test)"));
    EXPECT_EQ(slurp(file),
              "{\n"
              "  \"permissions\": {\n"
              "    \"allow\": [\n"
              "      \"Bash(make test)\"\n"
              "    ]\n"
              "  }\n"
              "}\n");
    // The lock file stays after a successful save, which is why the count below is two and not
    // one. A leftover temporary file would make it three.
    EXPECT_TRUE(fs::is_regular_file(dir / "permission-rules.lock"));
    // Nothing but the file and its lock is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(AllowRuleWriter, OtherMembersKeepTheirPlaceAndTheRuleGoesLast) {
    fs::create_directories(dir);
    // The custom delimiter `j` is needed because the JSON itself contains `)"`, which would end a
    // plain raw string. The input is one compact line with `allow` between two siblings, so the
    // result shows both the re-indented layout and the kept order.
    write_text(file, R"j({"hooks":{"PreToolUse":[{"x":1}]},"permissions":{"deny":["Read(.env)"],"allow":["Bash(ls)"],"note":"n"},"z":null})j");
    ASSERT_TRUE(save("Bash(git status)"));
    EXPECT_EQ(slurp(file),
              "{\n"
              "  \"hooks\": {\n"
              "    \"PreToolUse\": [\n"
              "      {\n"
              "        \"x\": 1\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"permissions\": {\n"
              "    \"deny\": [\n"
              "      \"Read(.env)\"\n"
              "    ],\n"
              "    \"allow\": [\n"
              "      \"Bash(ls)\",\n"
              "      \"Bash(git status)\"\n"
              "    ],\n"
              "    \"note\": \"n\"\n"
              "  },\n"
              "  \"z\": null\n"
              "}\n");

    // Members that are missing are added at the end of their object.
    write_text(file, R"j({"a":1,"permissions":{"deny":[]}})j");
    // `permissions` exists here but `allow` does not, so the new list lands after `deny`. The
    // empty `deny` array stays `[]` on one line.
    ASSERT_TRUE(save("Bash(ls)"));
    EXPECT_EQ(slurp(file), "{\n  \"a\": 1,\n  \"permissions\": {\n    \"deny\": [],\n    \"allow\": [\n      \"Bash(ls)\"\n    ]\n  }\n}\n");
}

TEST_F(AllowRuleWriter, ARuleAlreadyThereLeavesTheBytesAlone) {
    fs::create_directories(dir);
    // A rewrite would spread this text over indented lines, as the tests above show, so finding
    // the compact form again proves that nothing was written.
    const std::string compact = R"j({"permissions":{"allow":["Bash(make)"]}})j";
    write_text(file, compact);
    EXPECT_TRUE(save("Bash(make)"));
    EXPECT_EQ(slurp(file), compact);
}

// Each refusal names its cause and leaves the file byte for byte as it was.
TEST_F(AllowRuleWriter, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        const char* contents;  // nullptr: no file
        const char* rule;
        // An empty string means the exact text is not compared; the message only has to contain
        // "invalid JSON".
        const char* error;
    };
    // The deny rows cover an identical rule and a prefix pattern: `git push:*` blocks `git push
    // origin main`, so saving that exact command is refused even though the two texts differ.
    const Case cases[] = {
        {"wildcard", nullptr, "Bash(git push *)", "project save cannot broaden a command into a wildcard"},
        {"single-character wildcard", nullptr, "Bash(rm ?)", "project save cannot broaden a command into a wildcard"},
        {"not a Bash rule", nullptr, "Read(src/main.rs)", "expected an exact Bash rule"},
        {"no closing parenthesis", nullptr, "Bash(ls", "expected an exact Bash rule"},
        {"a rule the reader could not parse again", nullptr, "Bash()", "expected an exact Bash rule"},
        {"deny rule", R"j({"permissions":{"deny":["Bash(rm -rf build)"]}})j", "Bash(rm -rf build)",
         "a deny rule now blocks this command"},
        {"deny pattern", R"j({"permissions":{"deny":["Bash(git push:*)"]}})j", "Bash(git push origin main)",
         "a deny rule now blocks this command"},
        {"malformed rule in the file", R"j({"permissions":{"allow":["Bash(ls"]}})j", "Bash(make)",
         "settings contain malformed permission rules"},
        // The type error comes first, before the rule itself is even looked at.
        {"number in allow", R"j({"permissions":{"allow":[1]}})j", "Read(x)", "`allow`[0]: invalid type, expected a string"},
        {"root not an object", R"j([1])j", "Bash(make)", "settings must be an object"},
        {"permissions not an object", R"j({"permissions":["Bash(ls)"]})j", "Bash(make)", "permissions must be an object"},
        {"invalid JSON", R"({"permissions":)", "Bash(make)", ""},
    };
    for (const Case& c : cases) {
        // Starting from an emptied folder keeps one case's settings or lock file from deciding the
        // next case. remove_all accepts a path that does not exist.
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (c.contents) write_text(file, c.contents);
        auto r = save(c.rule);
        ASSERT_FALSE(r) << c.name;
        // The gtest macros are built to stand as an unbraced branch, so the `else` below pairs
        // with this `if`.
        if (*c.error) EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        else EXPECT_NE(r.error().to_string().find("invalid JSON"), std::string::npos) << c.name << ": " << r.error().to_string();
        // Cases without a file must also not gain one: a refusal may not leave an empty settings
        // file behind.
        if (c.contents) EXPECT_EQ(slurp(file), c.contents) << c.name;
        else EXPECT_FALSE(fs::exists(file)) << c.name;
    }
    // A bare file name has an empty parent path, so there is no settings folder to work in.
    EXPECT_EQ(write_allow_rule("settings.local.json", "Bash(ls)", sensitive, project).error().to_string(),
              "missing project settings directory");
}

// A file of 2 MiB is read; one byte more is refused unread.
TEST_F(AllowRuleWriter, TheSizeLimitIsTwoMebibytes) {
    fs::create_directories(dir);
    const std::string head = R"({"pad":")";
    const std::string tail = R"j("})j";
    for (const std::uint64_t size : {kMaxSettingsBytes, kMaxSettingsBytes + 1}) {
        // The frame takes 10 bytes, 8 for the head and 2 for the tail, so 2 MiB (2,097,152 bytes)
        // needs 2,097,142 padding characters and the refused size needs one more.
        const std::string contents = head + std::string(size - head.size() - tail.size(), 'x') + tail;
        ASSERT_EQ(contents.size(), size);
        write_text(file, contents);
        auto r = save("Bash(make)");
        // The limit applies to the file as read. The text written back holds the padding plus the
        // new rule and so ends up larger than the limit.
        if (size == kMaxSettingsBytes) {
            EXPECT_TRUE(r) << r.error().to_string();
            EXPECT_NE(slurp(file).find("Bash(make)"), std::string::npos);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), "settings must be a regular, non-symlink JSON file under 2 MiB");
            EXPECT_EQ(slurp(file), contents);
        }
    }
}

TEST_F(AllowRuleWriter, LinksAreRefusedNeverFollowed) {
    const fs::path elsewhere = scratch / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(project);
    // The parent must exist before the link can be made, hence `project` is created above while
    // `dir` itself is left to the link.
    fs::create_directory_symlink(elsewhere, dir);
    EXPECT_EQ(failure("Bash(make)"), "project settings directory is a symlink");
    // An empty target shows that neither the settings nor the lock file was created through the
    // link.
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // This removes the link itself, not the folder it points to, so `elsewhere` remains for the
    // next step.
    fs::remove(dir);
    fs::create_directories(dir);
    const fs::path target = elsewhere / "target.json";
    // The target holds a valid settings object, so the refusal can only come from the link and not
    // from the contents.
    write_text(target, "{}");
    fs::create_symlink(target, file);
    EXPECT_EQ(failure("Bash(make)"), "settings must be a regular, non-symlink JSON file under 2 MiB");
    EXPECT_EQ(slurp(target), "{}");
    EXPECT_TRUE(fs::is_symlink(file));

    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(failure("Bash(make)"), "settings must be a regular, non-symlink JSON file under 2 MiB");
    fs::remove(file);

    const fs::path lock = dir / "permission-rules.lock";
    // Removing a path that does not exist just returns false, so this step works whether or not
    // the earlier refusals left a lock file.
    fs::remove(lock);
    fs::create_symlink(target, lock);
    EXPECT_EQ(failure("Bash(make)"), "invalid permission writer lock");
    fs::remove(lock);
    fs::create_directory(lock);
    EXPECT_EQ(failure("Bash(make)"), "invalid permission writer lock");
    // The settings file does not exist in the two lock cases, so this shows that a bad lock stops
    // the write before the file is created.
    EXPECT_FALSE(fs::exists(file));
}

// Another process holding the lock (flock(1) here) makes the write fail at once.
TEST_F(AllowRuleWriter, AHeldLockFailsAtOnce) {
    fs::create_directories(dir);
    const std::string original = R"j({"permissions":{}})j";
    write_text(file, original);
    const fs::path lock = dir / "permission-rules.lock";
    const fs::path ready = scratch / "ready";
    // flock runs the command only once it holds the lock, so the `ready` file signals that the
    // lock is taken. `exec` replaces the shell with sleep, which inherits the open lock and keeps
    // holding it.
    const std::string script = "touch '" + ready.string() + "'; exec sleep 60";
    const char* argv[] = {"flock", lock.c_str(), "sh", "-c", script.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid. The kill of
    // `-holder` below then reaches flock and sleep together without touching the test process.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t holder = 0;
    // posix_spawnp returns the error number instead of setting errno, so 0 is the only success.
    ASSERT_EQ(posix_spawnp(&holder, "flock", nullptr, &attr, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);
    // Waits at most about 5 seconds (500 rounds of 10 ms) for the holder to take the lock.
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));

    // A writer that waited would block until the holder's 60 s end and then succeed.
    auto r = save("Bash(make)");
    ::kill(-holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);

    // The checks come after the kill and the wait, because a failed ASSERT returns at once and
    // would otherwise leave the holder asleep.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "locking " + lock.string() + ": Resource temporarily unavailable");
    EXPECT_EQ(slurp(file), original);
    // The lock is free again once the holder's group is gone (its last process may outlive waitpid).
    bool saved = false;
    // Retries for about 2 seconds (200 rounds of 10 ms) and stops at the first success.
    for (int i = 0; i < 200 && !saved; ++i) {
        saved = static_cast<bool>(save("Bash(make)"));
        if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(saved);
}

TEST_F(AllowRuleWriter, TheAwaitableFormRunsOffTheWorkers) {
    async::Runtime runtime;
    // block_on returns only when the awaitable has finished, so the file can be read straight
    // afterwards.
    auto r = runtime.block_on(append_allow_rule(file, "Bash(make)", sensitive, project));
    EXPECT_TRUE(r);
    EXPECT_NE(slurp(file).find("Bash(make)"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::coding::permission_settings
