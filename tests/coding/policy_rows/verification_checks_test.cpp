// The verification cadence's command classifier and path tests.
#include <gtest/gtest.h>

#include "coding/policy_rows/verification_checks.hpp"
#include "coding/runtime/background_job_notice.hpp"

namespace quorvel::coding::policy_rows {
namespace {

// Checks three text functions against fixed tables: one decides whether a shell command counts as
// a check, a pair sorts paths by workspace and by documentation, and one reads an exit code out of
// a poll's output. The functions take their input as arguments, so table rows are independent and
// can be added or moved freely. Each failed expectation prints its input, which is how a broken
// row is found.
TEST(VerificationChecks, CommandsThatCheckCode) {
    struct Case {
        const char* command;
        bool verifies;
    };
    // One checking part is enough for the whole line: `echo start; ./run_tests.sh` is true
    // although it begins with an echo. Wrappers and assignments are skipped to reach the program,
    // so `sudo env` has none left and is false.
    const Case cases[] = {
        {"cd app && npm test", true},
        {"git diff", false},
        {"npm install", false},
        {"python -m pytest", true},
        {"python3 -m pip install -r req.txt", false},
        {"cargo check", true},
        {"cargo clean", false},
        {"cargo", true},
        {"sudo env CI=1 cargo build", true},
        {"sudo env", false},
        {"RUST_LOG=debug FOO=1 make -j4", true},
        {"ls -la | grep src; cat x", false},
        {"echo start; ./run_tests.sh", true},
        {"/usr/local/bin/npm.cmd ci", false},
        {"C:\\node\\npm.exe run lint", true},
        {"pip3 install pytest", false},
        {"uv sync", false},
        {"uv run pytest", true},
        {"pnpm add -D vitest", false},
        {"yarn", true},
        {"mkdir -p build && cp a b", false},
        {"curl -O https://example.invalid/x", false},
        {"", false},
        {" ;&| ", false},
        // Exact case: an unknown program checks something.
        {"LS", true},
        {"Git status", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_verification_command(c.command), c.verifies) << c.command;
}

TEST(VerificationChecks, WorkspaceAndDocumentationPaths) {
    struct Case {
        const char* path;
        const char* working_dir;
        std::optional<std::string_view> home;
        bool inside;
    };
    // Paths are resolved and then compared part by part. From /w, `src/../../w/a.rs` climbs to /
    // and comes back as /w/a.rs, which is inside, while /w2 merely shares letters with /w. Where
    // the question cannot be settled, as with a relative working directory or `~` without a home,
    // the answer is inside.
    const Case cases[] = {
        {"src/a.rs", "/w", std::nullopt, true},
        {"  src/a.rs  ", "/w", std::nullopt, true},
        {"../outside.rs", "/w", std::nullopt, false},
        {"src/../../w/a.rs", "/w", std::nullopt, true},
        {"/w/./a/../b.rs", "/w/", std::nullopt, true},
        {"/w2/a.rs", "/w", std::nullopt, false},
        {"/w", "/w", std::nullopt, true},
        {"/w/a.rs", "/x/../w", std::nullopt, true},
        {"", "/w", std::nullopt, true},
        {"/etc/passwd", "relative/dir", std::nullopt, true},
        {"~/p/a.rs", "/home/u/p", "/home/u", true},
        {"~", "/home/u/p", "/home/u", false},
        {"~/other/a.rs", "/home/u/p", "/home/u", false},
        {"~/anything", "/w", std::nullopt, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_in_workspace(c.path, c.working_dir, c.home), c.inside) << c.path << " in " << c.working_dir;

    for (const char* doc : {"README.md", "docs/Guide.MARKDOWN", "a.mdx", "notes.txt", " x.rst ", "b.adoc", "c.org",
                            "d.csv", "e.tsv", "build.log", "f.asciidoc", "g.text"})
        EXPECT_TRUE(is_doc_path(doc)) << doc;
    // A leading dot is not an extension, so `.md` is a bare name, and `docs/` ends without a file
    // name.
    for (const char* code : {"main.rs", "Makefile", ".md", "x.tar.gz", "docs/", "md"})
        EXPECT_FALSE(is_doc_path(code)) << code;
}

TEST(VerificationChecks, ExitCodeOfAPoll) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> code;
    };
    // The first status line wins, so 101 is reported and the later 0 ignored. The line may be
    // indented but must begin with `status:`.
    const Case cases[] = {
        {"out\nstatus: exited (code 0)", 0},
        {"  status: exited (code 101)  \nstatus: exited (code 0)", 101},
        {"status: exited (code -1)", -1},
        {"status: running", std::nullopt},
        {"status: killed", std::nullopt},
        {"log: status: exited (code 0)", std::nullopt},
        {"status: exited (code x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(runtime::background_job::exit_code_from_poll(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace quorvel::coding::policy_rows
