// Argument repair over inputs up to the 512 KiB limit (valid, quote-heavy broken, broken edit_file)
// with the fitted complexity, and a rule set of 50 rules deciding a 4 KiB compound command against
// one bare parse and against the three shell readers each parsing on their own.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "capabilities/shell/bash_syntax.hpp"
#include "capabilities/shell/composable_commands.hpp"
#include "capabilities/shell/permission_rules.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/shell/shell_commands.hpp"
#include "capabilities/tools/repair.hpp"
#include "config/product_dirs.hpp"

namespace {

using namespace quorvel::capabilities;

// Generates inputs of a chosen size and times two things on them: the repair of tool arguments,
// and the permission rules with the shell parsing beneath them. The repair benchmarks share one
// template that takes the generator as a parameter, so they differ only in input and tool name.
// The shell benchmarks all start from the same compound line, which makes their times comparable:
// deciding, explaining, one bare parse, three separate parses and one shared parse. Inputs and
// rules are built before the timed loops.
std::string valid_arguments(std::size_t size) {
    std::string out = "{\"path\": \"src/main.rs\", \"items\": [";
    // The subtraction is unsigned, so size must be at least 32. An item with a five-digit i takes
    // 30 bytes, so a text still under size - 32 ends at size - 3 at most, and the closing brace
    // fits.
    for (int i = 0; out.size() < size - 32; ++i)
        out += "{\"k" + std::to_string(i) + "\": \"value \\\"" + std::to_string(i) + "\\\"\"},";
    // Overwrites the comma after the last item, since JSON allows no trailing comma. This needs at
    // least one item; with none it would replace the opening bracket.
    out.back() = ']';
    return out + "}";
}

// Raw quotes everywhere: no pass finds valid JSON and the generic reader takes the rest.
std::string quote_heavy_arguments(std::size_t size) {
    // The value opened here is never closed, nor is the brace, and each added line brings a raw
    // newline, which JSON forbids inside a string.
    std::string out = "{'a': \"";
    const std::string line = "say \"hi\" and 'bye', x: \"y\" z\n";
    while (out.size() + line.size() < size) out += line;
    return out;
}

// The loop passes size / 2 - 64 by less than one 53-byte line. With two copies of the code and 88
// bytes around them, the result can exceed size by up to 64 bytes, which the 256 taken off in
// repair_bench covers.
std::string broken_edit_arguments(std::size_t size) {
    std::string code;
    while (code.size() < size / 2 - 64) code += "    printf(\"%d\\n\", value); if (x) { return \"true\"; }\n";
    // The single backslashes before s and m in the path are no JSON escapes, and the code goes in
    // with its quotes and newlines unescaped, so both the path and the two strings are broken.
    return "{\"file_path\": \"C:\\src\\main.c\", \"old_string\": \"" + code + "\", \"new_string\": \"" + code +
           "\", \"replace_all\": false}";
}

template <std::string (*Make)(std::size_t)>
void repair_bench(benchmark::State& state, const char* tool) {
    // A little under the size, so the largest input stays within the repair limit.
    const std::string input = Make(static_cast<std::size_t>(state.range(0)) - 256);
    // After SkipWithError the loop below makes no pass, so an oversized input is reported as an
    // error and not as a time.
    if (input.size() > tools::repair::kRepairSizeLimit) state.SkipWithError("input over the repair limit");
    for (auto _ : state) benchmark::DoNotOptimize(tools::repair::repair_tool_arguments(tool, input));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    // The fit uses the real input length, not the range argument, because the generators only come
    // near the size asked for.
    state.SetComplexityN(static_cast<int64_t>(input.size()));
}

void BM_RepairValid(benchmark::State& state) { repair_bench<valid_arguments>(state, "read_file"); }
void BM_RepairQuoteHeavy(benchmark::State& state) { repair_bench<quote_heavy_arguments>(state, "read_file"); }
void BM_RepairBrokenEdit(benchmark::State& state) { repair_bench<broken_edit_arguments>(state, "edit_file"); }
// Doubling from 64 KiB gives four sizes: 64, 128, 256 and 512 KiB. The times are fitted to a
// straight line.
BENCHMARK(BM_RepairValid)->RangeMultiplier(2)->Range(64 << 10, 512 << 10)->Complexity(benchmark::oN);
BENCHMARK(BM_RepairQuoteHeavy)->RangeMultiplier(2)->Range(64 << 10, 512 << 10)->Complexity(benchmark::oN);
BENCHMARK(BM_RepairBrokenEdit)->RangeMultiplier(2)->Range(64 << 10, 512 << 10)->Complexity(benchmark::oN);

std::string compound_command() {
    const char* pieces[] = {"git status --short", "make -j 3 test 2>&1", "grep -rn TODO src | sort | uniq -c",
                            "cat build/log.txt | tail -n 20", "npm run lint -- --fix", "ls -la > /dev/null 2>&1"};
    std::string out;
    // The longest step is the 34-byte grep pipeline with its two-byte separator, so from at most
    // 4031 bytes the line ends at 4067 or less, under 4 KiB.
    for (int i = 0; out.size() < 4096 - 64; ++i) {
        // The first piece gets no separator. After that every third join is " && ", so the line
        // mixes both kinds: status; make; grep && cat; npm; ls && status, and so on.
        if (!out.empty()) out += i % 3 == 0 ? " && " : "; ";
        out += pieces[i % 6];
    }
    return out;
}

// Escapes only quotes and backslashes, so the command must hold no newline or other control
// character, which JSON does not allow raw in a string.
std::string shell_arguments(const std::string& command) {
    std::string escaped;
    for (char c : command) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return "{\"command\":\"" + escaped + "\"}";
}

const shell::permission_rules::PermissionRules& fifty_rules() {
    // Built on the first call and kept, so turning the rule texts into rules stays out of the
    // timed loops.
    static const shell::permission_rules::PermissionRules rules = [] {
        std::vector<std::string> allow, deny;
        // tool0 to tool39 match no command in the compound line: they are rules that have to be
        // ruled out. With the five allow rules and five deny rules below they make 50.
        for (int i = 0; i < 40; ++i) allow.push_back("Bash(tool" + std::to_string(i) + " *)");
        allow.insert(allow.end(), {"Bash(git status:*)", "Bash(make *)", "Bash(npm run *)", "Read(src/*)", "Edit"});
        for (const char* d : {"Bash(rm *)", "Bash(git push --force*)", "Bash(curl *)", "Read(*.env)", "Bash(sudo *)"})
            deny.push_back(d);
        return shell::permission_rules::PermissionRules(allow, deny);
    }();
    return rules;
}

void BM_EvaluateCompound4K(benchmark::State& state) {
    const shell::sensitive_path::SensitivePaths sensitive(quorvel::config::ProductDirs{});
    const std::string arguments = shell_arguments(compound_command());
    const auto& rules = fifty_rules();
    for (auto _ : state) benchmark::DoNotOptimize(rules.evaluate(sensitive, "bash", arguments, "/work/proj"));
}
BENCHMARK(BM_EvaluateCompound4K);

// Takes the same rules and arguments as BM_EvaluateCompound4K, so the gap between the two is the
// price of explain over evaluate.
void BM_ExplainCompound4K(benchmark::State& state) {
    const shell::sensitive_path::SensitivePaths sensitive(quorvel::config::ProductDirs{});
    const std::string arguments = shell_arguments(compound_command());
    const auto& rules = fifty_rules();
    for (auto _ : state) benchmark::DoNotOptimize(rules.explain(sensitive, "bash", arguments, "/work/proj"));
}
BENCHMARK(BM_ExplainCompound4K);

// The floor: one parse of the line.
void BM_ParseCompound4K(benchmark::State& state) {
    const std::string command = compound_command();
    for (auto _ : state) benchmark::DoNotOptimize(shell::bash_syntax::parse_bash(command));
}
BENCHMARK(BM_ParseCompound4K);

// What sharing saves: the lenient, strict and structural readers each parsing the line.
void BM_ThreeReadersParsingSeparately(benchmark::State& state) {
    const std::string command = compound_command();
    for (auto _ : state) {
        benchmark::DoNotOptimize(shell::permission_rules::parse_shell_commands(command));
        benchmark::DoNotOptimize(shell::permission_rules::parse_composable_commands(command));
        benchmark::DoNotOptimize(shell::permission_rules::has_ineligible_structure(command));
    }
}
BENCHMARK(BM_ThreeReadersParsingSeparately);

void BM_ThreeReadersSharingOneTree(benchmark::State& state) {
    const std::string command = compound_command();
    for (auto _ : state) {
        // The parse stays inside the loop and is paid once per pass. The three readers then take
        // the tree instead of the text, so the result compares directly with the benchmark above.
        auto tree = shell::bash_syntax::parse_bash(command);
        benchmark::DoNotOptimize(shell::permission_rules::parse_shell_commands(*tree));
        benchmark::DoNotOptimize(shell::permission_rules::parse_composable_commands(*tree));
        benchmark::DoNotOptimize(shell::permission_rules::has_ineligible_structure(*tree));
    }
}
BENCHMARK(BM_ThreeReadersSharingOneTree);

}  // namespace
