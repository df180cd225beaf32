// The shell command analyses over a corpus of everyday command lines and over one 64 KiB command,
// with one shared parse against a parse per question, and `bash -n` reading the same long command.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capabilities/shell/bash_syntax.hpp"
#include "capabilities/shell/credentials.hpp"
#include "capabilities/shell/risk.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/shell/shell_commands.hpp"
#include "capabilities/shell/write_targets.hpp"
#include "config/product_dirs.hpp"

namespace {

using namespace quorvel::capabilities::shell;

// Runs each shell analysis over one of two inputs: the everyday commands below, or a single
// command of about 64 KiB. Most benchmarks only wrap one analysis in a lambda and pass it to
// over_input, which loops over the input chosen by the benchmark argument and then has label
// report throughput. The two FourQuestions benchmarks put the same questions to the command text
// and to a shared tree, which shows what repeated parsing costs. The last benchmark starts bash on
// the long command instead and does not use over_input.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> commands = {
        "ls -la | grep foo | wc -l",
        "cargo test 2>&1 | tail -20",
        "git status && git diff --stat",
        "find . -name '*.rs' -not -path './target/*' | xargs wc -l",
        "cd build && cmake --build . -j 3 && ctest --output-on-failure",
        "rm -rf node_modules dist && npm ci && npm run build",
        "python3 -m pytest -q tests/ | tail -5",
        "echo \"$GITHUB_TOKEN\" | docker login -u me --password-stdin",
        "curl -s -H 'Authorization: Bearer abc' https://example.test/api > out.json",
        "for f in a b c; do cat \"$f\" >> all.txt; done",
        "sed -i 's/old/new/g' src/*.cpp",
        "git checkout -- src/main.rs",
        "grep -rn 'TODO' src | sort | uniq -c | sort -rn | head",
        "tar czf backup.tgz src && mv backup.tgz /tmp/",
        "sudo apt-get install -y ripgrep",
        "make -j8 2>&1 | tee build.log; echo done",
        "FOO=1 BAR=2 ./scripts/run.sh --fast # quick run",
        "cat <<EOF > notes.txt\nline one\nEOF",
        "if [ -f .env ]; then source .env; fi",
        "docker run --rm -v \"$PWD\":/w -w /w alpine sh -c 'apk add git && git log'",
    };
    return commands;
}

// Appends numbered pieces until the text reaches 65,536 bytes, so it overshoots by less than one
// piece. A piece is 62 to 65 bytes long depending on the digits of its number; 1,026 of them give
// 65,580 bytes, all on one line.
const std::string& long_command() {
    static const std::string command = [] {
        std::string text;
        std::size_t i = 0;
        while (text.size() < 64 * 1024)
            text += "cargo test -p crate" + std::to_string(i++) + " 2>&1 | tail -5 && ls -la src | grep foo; ";
        return text;
    }();
    return command;
}

const std::vector<std::string>& input(std::int64_t which) {
    // Wraps the long command in a one-element vector so that both inputs have the same type and
    // over_input needs no special case.
    static const std::vector<std::string> one_long{long_command()};
    return which == 0 ? corpus() : one_long;
}

// Must run after the timed loop, when state.iterations() holds the final count. The bytes of one
// pass are the sum over all commands of the input, so throughput is comparable between the two
// inputs.
void label(benchmark::State& state) {
    std::size_t bytes = 0;
    for (const std::string& c : input(state.range(0))) bytes += c.size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetLabel(state.range(0) == 0 ? "corpus" : "64 KiB command");
}

// One iteration is a full pass over the input, so the corpus time covers all 20 commands together,
// not one. The check is a template parameter, which spares an indirect call through std::function,
// and its result goes to DoNotOptimize so that the work is not dropped.
template <typename F>
void over_input(benchmark::State& state, F&& check) {
    for (auto _ : state)
        for (const std::string& command : input(state.range(0))) benchmark::DoNotOptimize(check(command));
    label(state);
}

void BM_Parse(benchmark::State& state) {
    // The parse result is destroyed inside the lambda, so freeing it is part of the measured time.
    over_input(state, [](const std::string& c) { return bash_syntax::parse_bash(c).has_value(); });
}
void BM_ReadOnly(benchmark::State& state) {
    over_input(state, [](const std::string& c) { return bash_syntax::is_read_only_command(c); });
}
void BM_MasksExitStatus(benchmark::State& state) {
    over_input(state, [](const std::string& c) { return bash_syntax::command_masks_exit_status(c); });
}
void BM_SimpleCommands(benchmark::State& state) {
    over_input(state, [](const std::string& c) { return permission_rules::parse_shell_commands(c).has_value(); });
}
void BM_CdUntrackable(benchmark::State& state) {
    over_input(state, [](const std::string& c) { return permission_rules::cd_untrackable(c); });
}
void BM_NormalizeCommand(benchmark::State& state) {
    over_input(state, [](const std::string& c) { return permission_rules::normalize_command(c).size(); });
}
void BM_WriteTargets(benchmark::State& state) {
    over_input(state, [](const std::string& c) { return bash_workspace_gate::write_targets(c).paths.size(); });
}
void BM_RiskReason(benchmark::State& state) {
    over_input(state, [](const std::string& c) { return bash_risk::risk_reason(c).has_value(); });
}
void BM_Credentials(benchmark::State& state) {
    over_input(state, [](const std::string& c) {
        // The second check runs only when the first returns false, so the cost of a command
        // depends on its answer.
        return credential_bash_gate::exposes_credential_variable(c) ||
               credential_bash_gate::runs_any_program(c, credential_bash_gate::kNetworkClients);
    });
}
void BM_SensitiveText(benchmark::State& state) {
    // Static, so the policy is built once, before the first timed loop, and the lambda can use it
    // without a capture.
    static const sensitive_path::SensitivePaths policy([] {
        quorvel::config::ProductDirs dirs;
        dirs.user_data_dir = "/home/me/.quorvel";
        return dirs;
    }());
    over_input(state, [](const std::string& c) { return policy.is_sensitive(c); });
}

// Four tree questions of one command: one parse each, against one parse shared by all four.
void BM_FourQuestionsSeparateParses(benchmark::State& state) {
    over_input(state, [](const std::string& c) {
        // The answers are added rather than joined with ||, because short-circuiting would skip
        // questions. True, false, true, false gives 2, and all four have been asked.
        return bash_syntax::is_read_only_command(c) + bash_syntax::command_masks_exit_status(c) +
               permission_rules::parse_shell_commands(c).has_value() + permission_rules::cd_untrackable(c);
    });
}
void BM_FourQuestionsSharedParse(benchmark::State& state) {
    over_input(state, [](const std::string& c) {
        auto tree = bash_syntax::parse_bash(c);
        // A command that does not parse ends here with 0 and none of the four questions asked,
        // while the separate version still asks them all. The literal is an int, matching the type
        // of the sum below, as the lambda's deduced return type requires.
        if (!tree) return 0;
        return bash_syntax::is_read_only_command(*tree) + bash_syntax::command_masks_exit_status(*tree) +
               permission_rules::parse_shell_commands(*tree).has_value() + permission_rules::cd_untrackable(*tree);
    });
}

// What a user would otherwise reach for: bash's own syntax check of the same long command.
void BM_BashSyntaxCheckProcess(benchmark::State& state) {
    const std::string path = "/tmp/quorvel-shell-bench.sh";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(long_command().c_str(), f);
        // Closing flushes the text to disk, which has to happen before bash reads the file.
        std::fclose(f);
    }
    // With -n bash reads the commands without executing them. Each iteration also starts a shell
    // and a bash process, a cost the in-process benchmarks do not have.
    for (auto _ : state) benchmark::DoNotOptimize(std::system(("bash -n " + path).c_str()));
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * long_command().size()));
    state.SetLabel("64 KiB command");
}

// Benchmarks that go through over_input read state.range(0), so each needs an Arg: 0 for the
// corpus, 1 for the long command.
BENCHMARK(BM_Parse)->Arg(0)->Arg(1);
BENCHMARK(BM_ReadOnly)->Arg(0)->Arg(1);
BENCHMARK(BM_MasksExitStatus)->Arg(0)->Arg(1);
BENCHMARK(BM_SimpleCommands)->Arg(0)->Arg(1);
BENCHMARK(BM_CdUntrackable)->Arg(0)->Arg(1);
BENCHMARK(BM_NormalizeCommand)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteTargets)->Arg(0)->Arg(1);
BENCHMARK(BM_RiskReason)->Arg(0)->Arg(1);
BENCHMARK(BM_Credentials)->Arg(0)->Arg(1);
BENCHMARK(BM_SensitiveText)->Arg(0)->Arg(1);
BENCHMARK(BM_FourQuestionsSeparateParses)->Arg(0)->Arg(1);
BENCHMARK(BM_FourQuestionsSharedParse)->Arg(0)->Arg(1);
// Takes no Arg because it works on the long command only and does not read state.range(0).
BENCHMARK(BM_BashSyntaxCheckProcess);

}  // namespace
