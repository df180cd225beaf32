// The shell command tool end to end through real bash: answers, limits, cancellation, the tail
// preview with a real artifact folder, the notes, the approval predicates and streaming decode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "capabilities/shell/output_decoding.hpp"
#include "capabilities/shell/shell_backend.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/bash_tool.hpp"
#include "config/product_dirs.hpp"
#include "peers/git_auth_server.hpp"
#include "support/process_probe.hpp"
#include "capabilities/tools/tool_support.hpp"

namespace quorvel::capabilities::tools {
namespace {

using testing::pgrep;
using testing::pgrep_gone;
using testing::pgrep_started;
using testing::sleeper;

// `extra` is raw JSON with its leading comma: args_for("echo hi", ",\"timeout\":0") gives
// {"command":"echo hi","timeout":0}. The command goes through JSON, so quotes and backslashes in
// it survive.
std::string args_for(const std::string& command, const std::string& extra = "") {
    return "{\"command\":" + nlohmann::json(command).dump() + extra + "}";
}

// Reads in binary mode so that sizes and line ends compare exactly. A file that cannot be opened
// gives an empty string, which fails the comparisons below.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

class BashToolTest : public ::testing::Test {
protected:
    // Without a store the provider stays null, and the tool then refuses output_tail_lines and
    // leaves it out of its schema. The name affects the messages and notes alone: "pwsh" still
    // runs its commands through the same bash backend.
    BashTool tool(std::string name = "bash", bool with_store = false) {
        std::shared_ptr<const artifacts::ArtifactStoreProvider> provider;
        if (with_store) provider = artifacts::ArtifactStoreProvider::fixed(artifacts::SessionArtifactStore{artifact_dir()});
        return BashTool(shell::sensitive_path::SensitivePaths(config::ProductDirs{}), std::move(name),
                        std::make_shared<shell::GitBashShell>(), provider);
    }
    kernel::ToolResult run(const std::string& arguments, std::string name = "bash", bool with_store = false) {
        BashTool t = tool(std::move(name), with_store);
        return harness_.call(t, arguments);
    }
    // Lies inside the folder in which the commands run.
    std::filesystem::path artifact_dir() const { return harness_.tree.path() / "artifacts"; }

    testing::ToolHarness harness_;
};

TEST_F(BashToolTest, AnswersOutputStreamsAndStatusAsOneText) {
    // Output of blanks alone counts as none, on stderr too. Text without a final line break gets
    // one before the next part, so "a" becomes "a\n[stderr]". Colour codes and control bytes are
    // removed, and a carriage return lets the later text replace the earlier: 10%, 50%, 100%
    // leaves "100%".
    const struct {
        std::string command;
        std::string answer;
    } cases[] = {
        {"true", "(no output)"},
        {"printf '\\n\\n  \\n'", "(no output)"},
        {"exit 2", "[exit code 2]"},
        {"printf a; printf 'b\\n' >&2; exit 1", "a\n[stderr]\nb\n[exit code 1]"},
        {"echo out; echo '   ' >&2", "out\n"},
        {"echo dying; kill -KILL $$", "dying\n[process terminated by signal]"},
        {"printf '\\033[31mred\\033[0m\\n10%%\\r50%%\\r100%%\\n\\001'", "red\n100%\n"},
    };
    for (const auto& c : cases) {
        const auto result = run(args_for(c.command));
        EXPECT_EQ(result.output, c.answer) << c.command;
        // A failing exit code, or even death by a signal, is an answer about the command and not
        // an error of the tool.
        EXPECT_FALSE(result.is_error) << c.command;
    }
    EXPECT_EQ(run(args_for("pwd")).output, harness_.tree.path().string() + "\n");
}

TEST_F(BashToolTest, ClampsTheTimeoutWithANoteAtTheEnd) {
    // 300 is still inside the range and gets no note, 0 is raised to 1 and 600 is lowered to 300.
    // The command runs in each case.
    const struct {
        std::string extra;
        std::string note;
    } cases[] = {
        {"", ""},
        {",\"timeout\":300", ""},
        {",\"timeout\":0", "\n\n(note: `timeout` clamped to 1s — this tool allows 1–300s; you requested 0s.)"},
        {",\"timeout\":600", "\n\n(note: `timeout` clamped to 300s — this tool allows 1–300s; you requested 600s.)"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(args_for("echo hi", c.extra)).output, "hi\n" + c.note) << c.extra;
}

TEST_F(BashToolTest, ATimeOutAnswersOnlyItsMessageAndKillsTheTree) {
    // `setsid` moves the first sleeper into a session of its own, where a signal to the shell's
    // process group does not reach it. Both must be gone, so the kill has to cover the whole tree.
    // The line already printed is dropped from the answer.
    const auto result = run(args_for("echo early; (setsid " + sleeper(3001) + " &); " + sleeper(3002), ",\"timeout\":1"));
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, bash_timeout_message("bash", 1));
    // Looked up once without waiting: the processes must be dead by the time the answer is given.
    // The numbers are unique to each test, so that no other sleeper matches.
    EXPECT_TRUE(pgrep(sleeper(3001)).empty());
    EXPECT_TRUE(pgrep(sleeper(3002)).empty());
}

TEST(BashTimeoutMessage, PointsToTheBackgroundToolsOfItsShell) {
    // Below the maximum the message suggests a larger timeout; at 300 there is none to suggest.
    // The start tool is named after the shell, while polling and killing go by their bash_ names
    // in both cases.
    EXPECT_EQ(bash_timeout_message("bash", 60),
              "bash: timed out after 60s — pass a larger `timeout` (up to 300s) if this command legitimately needs "
              "longer, or run it with `bash_start` to background it.");
    EXPECT_EQ(bash_timeout_message("pwsh", 300),
              "pwsh: timed out after 300s, which is this tool's maximum. A longer single command is not available — "
              "run it with `pwsh_start` (it backgrounds the command and returns immediately), then collect output "
              "with `bash_poll` and stop it with `bash_kill`.");
}

TEST_F(BashToolTest, CancellationKillsTheWholeTreeBeforeTheAnswer) {
    BashTool t = tool();
    kernel::ToolContext context{harness_.tree.path(), nullptr, async::CancelToken()};
    // The call blocks its own thread, which leaves this one free to cancel. The lambda borrows the
    // tool and the context, so both are declared before the future and outlive it.
    auto answer = std::async(std::launch::async, [&] {
        return harness_.runtime.block_on(t.execute(args_for("(setsid " + sleeper(3003) + " &); " + sleeper(3004)), context));
    });
    // Waits until both sleepers exist. Cancelling earlier could stop the command before it started
    // anything, and the checks below would pass without proving the kill.
    ASSERT_EQ(pgrep_started(sleeper(3003)).size(), 1u);
    ASSERT_EQ(pgrep_started(sleeper(3004)).size(), 1u);
    context.cancel.cancel();
    const auto result = answer.get();
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "bash: cancelled before completion.");
    EXPECT_TRUE(pgrep(sleeper(3003)).empty());
    EXPECT_TRUE(pgrep(sleeper(3004)).empty());
}

TEST_F(BashToolTest, TailPreviewKeepsTheLastLinesAndSavesTheWholeOutput) {
    const auto result = run(args_for("seq 1 20", ",\"output_tail_lines\":5"), "bash", /*with_store=*/true);
    ASSERT_FALSE(result.is_error) << result.output;
    // The \2 in the pattern refers back to the captured artifact id, so the id in the fetch_output
    // call has to be the one announced before it. The lines after the header are the last five of
    // the twenty.
    const std::regex header(
        "\\[quorvel: output truncated — tail preview; earlier bytes 0–(\\d+) omitted\\. Full captured result saved as "
        "artifact ([0-9a-f]{16}); read with fetch_output\\(artifact_id=\"\\2\", offset=0, limit=65536\\)\\.\\]\n"
        "16\n17\n18\n19\n20\n\\[exit code 0\\]");
    // The match points into result.output, which therefore has to stay alive and unchanged while
    // the groups are read.
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.output, match, header)) << result.output;
    EXPECT_EQ(match[1].str(), std::to_string(std::string("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n").size()));
    std::string all;
    for (int i = 1; i <= 20; ++i) all += std::to_string(i) + "\n";
    // The artifact holds all twenty lines, those shown in the preview included, in a file named
    // after its id.
    EXPECT_EQ(read_text(artifact_dir() / match[2].str()), all);
    EXPECT_EQ(read_text(artifact_dir() / ".gitignore"), "*\n");

    // Three lines fit into a tail of ten, so there is no header and no artifact to read. Asking
    // for a tail still adds the exit code, even 0, which a plain run leaves out.
    EXPECT_EQ(run(args_for("seq 1 3; exit 3", ",\"output_tail_lines\":10"), "bash", true).output, "1\n2\n3\n[exit code 3]");
    EXPECT_EQ(run(args_for("seq 1 3", ",\"output_tail_lines\":10"), "bash", true).output, "1\n2\n3\n[exit code 0]");
}

TEST_F(BashToolTest, RefusesBadArgumentsBeforeRunningAnything) {
    // An array is read as the fields in order, so four elements are one too many. The `touch ran`
    // cases have a valid command and a bad tail count: the values 0 and 2001 lie just outside the
    // range, and 5 is fine in itself but has no store.
    const struct {
        std::string arguments;
        bool with_store;
        std::string answer;
    } cases[] = {
        {"{}", false, "bash: invalid arguments: missing field `command`. Expected {\"command\":\"<shell command>\"}."},
        {"[\"true\", 1, 2, 3]", false,
         "bash: invalid arguments: invalid length 4, expected struct Args with 3 elements. Expected "
         "{\"command\":\"<shell command>\"}."},
        {"{\"command\":\"true\",\"timeout\":-1}", false,
         "bash: invalid arguments: invalid value: integer `-1`, expected u64. Expected {\"command\":\"<shell "
         "command>\"}."},
        {"{\"command\":\"true\",\"timeout\":\"5\"}", false,
         "bash: invalid arguments: invalid type: string \"5\", expected u64. Expected {\"command\":\"<shell "
         "command>\"}."},
        {args_for("touch ran", ",\"output_tail_lines\":5"), false,
         "bash: output_tail_lines requires a configured output artifact store"},
        {args_for("touch ran", ",\"output_tail_lines\":2001"), true, "bash: output_tail_lines must be between 1 and 2000"},
        {args_for("touch ran", ",\"output_tail_lines\":0"), true, "bash: output_tail_lines must be between 1 and 2000"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.arguments, "bash", c.with_store);
        EXPECT_TRUE(result.is_error) << c.arguments;
        EXPECT_EQ(result.output, c.answer) << c.arguments;
    }
    // The file would exist if one of the refused commands had been run.
    EXPECT_FALSE(std::filesystem::exists(harness_.tree.path() / "ran"));
    // An array with just the command is accepted, and the fields left out take their defaults.
    EXPECT_EQ(run("[\"echo array\"]").output, "array\n");
}

TEST_F(BashToolTest, NotesAWrappedStatusAndAGitCredentialFailure) {
    // --no-print-directory: under `make test` the inherited MAKELEVEL makes make name its folder.
    harness_.tree.file("Makefile", "test:\n\t@echo built\n");
    const std::string wrapped =
        "\n\n[execution note: wrapped command status]\nThe reported status belongs to the entire pipeline/wrapper. "
        "Unless the original build/test/install status was explicitly preserved, zero does not establish its success. "
        "Check existing logs or status evidence before claiming success. Do not rerun completed work solely to recover "
        "its exit status.";
    // Added only with a store, because the output_tail_lines and fetch_output it recommends depend
    // on one.
    const std::string with_store =
        " For future runs, execute the original command directly; use output_tail_lines on bash or bash_poll instead "
        "of shell output filters, and fetch_output for saved output.";
    // The pipeline reports the status of `tail`, so a failing make would look like success; hence
    // the note.
    EXPECT_EQ(run(args_for("make --no-print-directory test | tail -5")).output, "built\n" + wrapped);
    EXPECT_EQ(run(args_for("make --no-print-directory test | tail -5"), "bash", true).output, "built\n" + wrapped + with_store);
    // With pipefail a failure of make reaches the status, so there is nothing to warn about.
    EXPECT_EQ(run(args_for("set -o pipefail; make --no-print-directory test | tail -5")).output, "built\n");
    // The same pipeline under the name "pwsh" gets no note: the tool's name decides whether the
    // command is examined.
    EXPECT_EQ(run(args_for("make --no-print-directory test | tail -5"), "pwsh").output, "built\n");

    // Prints git's own refusal without running git, and is completed with the exit code, so both
    // outcomes can be tried with identical output.
    const std::string refusal = "echo \"fatal: could not read Username for 'https://example.invalid': terminal "
                                "prompts disabled\" >&2; exit ";
    const std::string hint =
        "\n[hint] Git reported a credential failure. With GIT_TERMINAL_PROMPT=0, Git cannot prompt in the terminal. "
        "Check or refresh this remote's Git credential helper/PAT in an external terminal before retrying.";
    const std::string stderr_text =
        "[stderr]\nfatal: could not read Username for 'https://example.invalid': terminal prompts disabled\n";
    EXPECT_EQ(run(args_for(refusal + "128")).output, stderr_text + "[exit code 128]" + hint);
    // The text alone does not bring the hint; the command must also have failed.
    EXPECT_EQ(run(args_for(refusal + "0")).output, stderr_text);

    // Real git against a remote that wants credentials it may not prompt for.
    test_peers::GitAuthServer remote;
    // An empty HOME together with GIT_CONFIG_NOSYSTEM keeps the machine's credential helpers from
    // answering for git.
    const auto home = harness_.tree.dir("home");
    const auto fetched = run(args_for("HOME=" + home.string() + " GIT_CONFIG_NOSYSTEM=1 git ls-remote " + remote.repo_url()));
    // Shows that git reached the server, so the failure below is the refusal of credentials and
    // not a failed connection.
    EXPECT_GE(remote.git_requests(), 1u);
    EXPECT_TRUE(fetched.output.ends_with("[exit code 128]" + hint)) << fetched.output;
}

TEST_F(BashToolTest, OverlongOutputKeepsItsNewestPartBehindAMarker) {
    // Nine million letters followed by END exceed the cap, so whatever is dropped must come from
    // the front.
    const auto result = run(args_for("head -c 9000000 /dev/zero | tr '\\0' a; echo END"));
    const std::string marker = "[earlier output dropped — buffer is capped]\n";
    ASSERT_EQ(result.output.rfind(marker, 0), 0u);
    // The marker is not counted in the cap: it stands before exactly kCollectedStreamCap bytes of
    // output.
    EXPECT_EQ(result.output.size(), marker.size() + shell::kCollectedStreamCap);
    EXPECT_EQ(result.output.substr(result.output.size() - 5), "aEND\n");
}

TEST_F(BashToolTest, ApprovalPredicatesFollowTheCommand) {
    BashTool t = tool();
    // The answers are independent of each other. `cat .env` changes nothing but has no scope to
    // grant, while `rm -rf /` is mutating and still has the scope "bash". A redirect into the
    // working folder is not mutating yet not parallel-safe either. The target logs/../log.txt
    // resolves to a file inside the folder, ../log.txt does not. Runs of blanks collapse in the
    // key, so "ls   -la" and "ls -la" share one.
    const struct {
        std::string command;
        bool mutating;
        bool parallel;
        std::string key;
        std::optional<std::string> scope;
    } cases[] = {
        {"ls   -la", false, true, "ls -la", "bash"},
        {"cat .env", false, true, "cat .env", std::nullopt},
        {"echo hi > out.txt", false, false, "echo hi > out.txt", "bash"},
        {"echo hi > $OUT", true, false, "echo hi > $OUT", "bash"},
        {"echo x > id_rsa", true, false, "echo x > id_rsa", std::nullopt},
        {"echo k >> ~/.ssh/authorized_keys", true, false, "echo k >> ~/.ssh/authorized_keys", std::nullopt},
        // After `cd` a relative target could be anywhere, a protected folder too.
        {"cd ~/.ssh && echo k >> authorized_keys", true, false, "cd ~/.ssh && echo k >> authorized_keys", std::nullopt},
        {"cd build && echo hi > log.txt", true, false, "cd build && echo hi > log.txt", "bash"},
        {"echo hi > ../log.txt", true, false, "echo hi > ../log.txt", "bash"},
        {"echo hi > logs/../log.txt", false, false, "echo hi > logs/../log.txt", "bash"},
        {"rm -rf /", true, false, "rm -rf /", "bash"},
    };
    for (const auto& c : cases) {
        const std::string arguments = args_for(c.command);
        EXPECT_EQ(t.is_mutating(arguments), c.mutating) << c.command;
        EXPECT_EQ(t.is_parallel_safe(arguments), c.parallel) << c.command;
        EXPECT_EQ(t.permission_key(arguments), c.key) << c.command;
        EXPECT_EQ(t.grant_scope(arguments), c.scope) << c.command;
    }
    // Arguments that cannot be read get the careful answers, mutating and not parallel-safe, and
    // the raw text serves as the key.
    const std::string broken = "{\"command\": 3}";
    EXPECT_TRUE(t.is_mutating(broken));
    EXPECT_FALSE(t.is_parallel_safe(broken));
    EXPECT_EQ(t.permission_key(broken), broken);
    EXPECT_EQ(t.grant_scope(broken), "bash");
}

TEST_F(BashToolTest, OffersTheTailPropertyOnlyWithAnArtifactStore) {
    const auto plain = tool().input_schema();
    EXPECT_FALSE(plain["properties"].contains("output_tail_lines"));
    // rfind with position 0 looks at the start alone, so a result of 0 means that the text begins
    // with it.
    EXPECT_EQ(tool().description().rfind("Run a shell command in the working directory", 0), 0u);
    EXPECT_NE(tool().description().find("\nLinux: commands run with bash"), std::string::npos);

    const auto with_store = tool("bash", true).input_schema();
    EXPECT_EQ(with_store["properties"].back()["maximum"], 2000);
    // The schema keeps its properties in the order they were added, and the tail property is added
    // last; sorted by name, `timeout` would come after it.
    EXPECT_EQ(std::prev(with_store["properties"].end()).key(), "output_tail_lines");
    EXPECT_EQ(tool("bash", true).description().rfind("For builds, installs and tests", 0), 0u);
    // With a store the advice is put before the usual description, which follows unchanged after a
    // blank line.
    EXPECT_NE(tool("bash", true).description().find("remain valid.\n\nRun a shell command"), std::string::npos);
}

// A backend that refuses every command, as the /bin/sh fallback does with bash-only syntax.
class RefusingBackend final : public shell::ShellBackend {
public:
    explicit RefusingBackend(shell::ShellSpawnError error) : error_(std::move(error)) {}
    std::string describe() const override { return "nothing"; }
    // Starts no process and gives out a copy of the stored error, so one backend can refuse
    // several commands.
    async::Task<shell::SpawnOutcome> spawn(std::string, shell::SpawnOptions) const override { co_return error_; }

private:
    shell::ShellSpawnError error_;
};

TEST_F(BashToolTest, RefusalsAnswerTheBackendsMessageAndSpawnFailuresNameTheTool) {
    using Kind = shell::ShellSpawnError::Kind;
    const shell::sensitive_path::SensitivePaths sensitive(config::ProductDirs{});
    // The kinds differ in who is speaking: the message of an unsupported command is the whole
    // answer, while a spawn failure gets the tool's name in front.
    BashTool refusing(sensitive, "bash", std::make_shared<RefusingBackend>(shell::ShellSpawnError{Kind::Unsupported, "no here-strings"}), nullptr);
    BashTool failing(sensitive, "bash", std::make_shared<RefusingBackend>(shell::ShellSpawnError{Kind::SpawnFailed, "failed to spawn shell: gone"}), nullptr);
    EXPECT_EQ(harness_.call(refusing, args_for("cat <<< x")).output, "no here-strings");
    // The timeout of 0 would be clamped with a note, but a command that did not start gets no such
    // note.
    EXPECT_EQ(harness_.call(failing, args_for("true", ",\"timeout\":0")).output, "bash: failed to spawn shell: gone");
}

TEST(TakeDecodableOutput, AnswersWholeCharactersOrWholeLinesOfOtherEncodings) {
    // `pending` holds the bytes kept back from earlier calls and `left` what must remain
    // afterwards. In UTF-8 \xC3 opens a two-byte character, so "caf" is released and the byte
    // waits until \xA9 completes it. \xE2\x9C is two bytes of three, so nothing can be shown yet.
    // \xE9 followed by a line break is not valid UTF-8, which switches to whole lines.
    const struct {
        std::string pending;
        std::string bytes;
        bool end;
        std::optional<std::string> answer;
        std::string left;
    } cases[] = {
        {"", "", false, std::nullopt, ""},
        {"", "plain", false, "plain", ""},
        {"", "caf\xC3", false, "caf", "\xC3"},
        {"\xC3", "\xA9!", false, "\xC3\xA9!", ""},
        {"", "\xE2\x9C", false, std::nullopt, "\xE2\x9C"},
        // Bytes of another encoding: only whole lines until the stream ends.
        {"", "caf\xE9\nna\xEFve", false, shell::bash::decode_shell_output("caf\xE9\n"), "na\xEFve"},
        {"", "na\xEFve", false, std::nullopt, "na\xEFve"},
        {"na\xEFve", "!", true, shell::bash::decode_shell_output("na\xEFve!"), ""},
        // A stream without line breaks waits only up to a bound, then is shown as it is.
        {std::string(kLongestPendingLine - 3, 'a') + "\xE9", "!", false, std::nullopt,
         std::string(kLongestPendingLine - 3, 'a') + "\xE9!"},
        {std::string(kLongestPendingLine - 2, 'a') + "\xE9", "!", false,
         shell::bash::decode_shell_output(std::string(kLongestPendingLine - 2, 'a') + "\xE9!"), ""},
    };
    // The last two cases meet the bound from both sides: the first pending text plus its new byte
    // is one byte short of kLongestPendingLine and stays held, while the second reaches it exactly
    // and is decoded without a line break.
    for (const auto& c : cases) {
        // The function changes its first argument in place, so it works on a copy of the constant
        // case.
        std::string pending = c.pending;
        EXPECT_EQ(take_decodable_output(pending, c.bytes, c.end), c.answer) << c.bytes << " after " << c.pending.size() << " bytes";
        EXPECT_EQ(pending, c.left) << c.bytes << " after " << c.pending.size() << " bytes";
    }
}

}  // namespace
}  // namespace quorvel::capabilities::tools
