// Running a skill's embedded commands.
#include "capabilities/skills/skill_command_runner.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/shell/shell_child.hpp"

namespace quorvel::capabilities::skills {

namespace command_runner {

// Runs one command through sh and turns each outcome into text, so a failure to start, a
// collection error or a timeout becomes part of the expanded skill instead of stopping it. The
// child is started, its output is collected under the limit, and it is killed if collecting fails
// or time runs out. An empty working folder leaves the spawn option at its default.
async::Task<std::string> run_one(std::string command, std::filesystem::path working_dir, std::chrono::seconds limit) {
    shell::SpawnOptions options;
    if (!working_dir.empty()) options.cwd = std::move(working_dir);
    std::vector<std::string> sh_args{"-c", std::move(command)};
    auto started = co_await shell::bash::spawn_shell_process("sh", std::move(sh_args), std::move(options));
    if (!started) {
        std::string failed = "[error: " + started.error().to_string() + "]";
        co_return failed;
    }
    std::shared_ptr<shell::ShellProcess> process = std::move(*started);
    auto collected = co_await shell::collect_output_limited(*process, limit);
    if (!collected) {
        std::string failed = "[error: " + collected.error().to_string() + "]";
        co_await process->kill();
        co_return failed;
    }
    // The outer result carries errors; an empty inner value means that the limit passed.
    if (!*collected) {
        std::string timed_out = "[error: command timed out after " + std::to_string(limit.count()) + " seconds]";
        co_await process->kill();
        co_return timed_out;
    }
    const shell::CollectedOutput& got = **collected;
    std::string out = utf8::decode_lossy(got.out);
    // An exit without a code also counts as a failure.
    if (got.exit.code != std::optional<int>(0)) {
        const std::string err = utf8::decode_lossy(got.err);
        const std::string_view trimmed = text::trim(err);
        if (!trimmed.empty()) {
            // Trimming first leaves exactly one newline between the two outputs, and none when
            // standard output is blank.
            out = std::string(text::trim_end(out));
            out.append(out.empty() ? "" : "\n").append(trimmed);
        }
    }
    co_return std::string(text::trim_end(out));
}

}  // namespace command_runner

SkillCommandRunner shell_command_runner(std::filesystem::path working_dir, std::chrono::seconds limit) {
    return [working_dir = std::move(working_dir), limit](std::string command) {
        // The folder is copied into the coroutine's own parameter, so a running task does not
        // depend on this runner object.
        return command_runner::run_one(std::move(command), working_dir, limit);
    };
}

}  // namespace quorvel::capabilities::skills
