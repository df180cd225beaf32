// The coding gates: 10,000 tool calls (writes inside and outside the workspace, shell commands)
// through the four gate rows mounted together, against the bare tool-call chain; the workspace
// containment test against `realpath -m` over the same paths; the destructive-target analysis
// over a corpus of command lines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "base/toml/document.hpp"
#include "capabilities/shell/workspace_gate.hpp"
#include "capabilities/tools/write_approval.hpp"
#include "coding/gates/gate_rows.hpp"
#include "config/product_dirs.hpp"
#include "harness/approval.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/row_config.hpp"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

// Measures the gates at three levels: whole tool calls through run_tool_call with and without the
// gate rows, the containment test beside a single realpath process, and analyze() on fixed command
// lines. Tree lays out a workspace, a sibling folder outside it and a symlink from the one into
// the other, and the calls and paths under test are written against that layout. GateBench adds an
// app whose tools do nothing and whose approver agrees at once, so its two modes differ by the
// gates' work. With ten calls in the mix, each is made 1,000 times per pass.
constexpr int kCalls = 10000;

// The home folder the sensitive-path checks read comes from the captured environment.
[[maybe_unused]] const bool gates_bench_env_captured = (capture_process_env(), true);

// One class serves all four tool names. execute() never looks at its arguments, so the "rm" and
// "mv" commands in the mix are just text for the gates to judge and nothing is deleted or moved.
class NullTool final : public kernel::AgentTool {
public:
    explicit NullTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return name_; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    // The raw argument text is the key, so calls with different arguments have different keys.
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{"", "ok", {}, false};
    }

private:
    std::string name_;
};

// Answers without waiting, so a call that a gate sends for approval costs the round trip but no
// waiting time.
class Approves final : public plexus::Approver {
public:
    async::Task<plexus::Verdict> approve(kernel::ToolCall, kernel::ToolHandle) override { co_return plexus::Verdict::approved(); }
};

// Layout: root/ws is the workspace, root/out lies beside it, and ws/out_link points to out. A path
// such as out_link/c.txt therefore looks like a workspace path but resolves to out/c.txt.
struct Tree {
    fs::path root;
    fs::path ws;
    fs::path out;
    // Beside the run, not in a temporary folder: that would excuse every outside write.
    Tree() {
        std::string pattern = (fs::current_path() / "gates-bench-XXXXXX").string();
        root = fs::path(::mkdtemp(pattern.data()));
        ws = root / "ws";
        out = root / "out";
        // Creates ws as well, as a parent; it has to exist before the link is placed in it.
        fs::create_directories(ws / "src/deep/er");
        fs::create_directories(out);
        fs::create_symlink(out, ws / "out_link");
    }
    ~Tree() {
        std::error_code ec;
        // remove_all deletes the symlink itself and doesn't follow it; with the error code it
        // reports a failed removal instead of throwing from a destructor.
        fs::remove_all(root, ec);
    }
};

// Inside and outside writes, and shell commands that pass, ask, or cannot be read.
std::vector<kernel::ToolCall> call_mix(const Tree& tree) {
    // Goes through a JSON library so that quotes or backslashes in a path or command are escaped.
    // args("path", "src") gives {"path":"src"}.
    const auto args = [](const char* key, const std::string& value) { return nlohmann::json{{key, value}}.dump(); };
    return {
        {"c", "write_file", args("file_path", "src/deep/er/a.rs")},
        {"c", "edit_file", args("file_path", (tree.out / "b.txt").string())},
        {"c", "search_replace", args("path", "src")},
        {"c", "write_file", args("file_path", "out_link/c.txt")},
        {"c", "bash", args("command", "cargo build && rm -rf target/debug")},
        {"c", "bash", args("command", "rm -rf " + tree.out.string() + "/data")},
        {"c", "bash", args("command", "ls -la src | grep rs")},
        {"c", "bash", args("command", "mv src/a.rs /tmp/a.rs")},
        {"c", "bash", args("command", "cat ~/.aws/credentials")},
        {"c", "bash", args("command", "rm $FILE")},
    };
}

// Member order matters: root is taken from app, so app comes first. Destruction runs the other
// way, with the tree's folders removed first and the runtime last.
struct GateBench {
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    Tree tree;

    explicit GateBench(bool with_gates) {
        auto dirs = std::make_shared<config::ProductDirs>();
        // Product data goes beside the workspace, not in it, so it stays out of the tree that the
        // gates protect.
        dirs->user_data_dir = tree.root / "data";
        (void)plexus::service::fill<harness::seams::ProductDirsSeam>(root, dirs);
        auto toolbox = std::make_shared<harness::Toolbox>(std::vector<std::string>{}, std::vector<std::string>{},
                                                          nullptr, nullptr);
        for (const char* name : {"bash", "write_file", "edit_file", "search_replace"})
            (void)harness::seams::toolbox_insert(*toolbox, "bench", std::make_shared<NullTool>(name));
        (void)plexus::service::fill<plexus::seams::Tools>(root, toolbox);
        (void)plexus::service::fill<plexus::seams::Approval>(root, std::make_shared<Approves>());
        // The tools and the approver are already in place in both modes, so the bare chain lacks
        // nothing but the four rows.
        if (!with_gates) return;
        // dump() adds the double quotes and escapes that a TOML string needs, giving a line such
        // as working_dir = "/run/gates-bench-ab12cd/ws".
        const std::string wd = "working_dir = " + nlohmann::json(tree.ws.string()).dump();
        // The first two rows are mounted with an empty document; the two that judge paths against
        // a workspace get wd.
        const auto config = [](const std::string& text) {
            return plexus::RowConfig(std::make_shared<const toml::Value>(toml::parse(text).value()));
        };
        (void)rt.block_on(coding::gates::tool_intent_row()->mount(root, config("")));
        (void)rt.block_on(coding::gates::credential_shell_row()->mount(root, config("")));
        (void)rt.block_on(coding::gates::write_approval_row()->mount(root, config(wd)));
        (void)rt.block_on(coding::gates::bash_workspace_row()->mount(root, config(wd)));
    }

    // The mix is taken by value because a coroutine keeps its parameters in its own frame; a
    // reference could dangle if the task outlived the caller's vector.
    async::Task<int> run_calls(std::vector<kernel::ToolCall> mix) {
        int errors = 0;
        for (int i = 0; i < kCalls; ++i) {
            harness::ToolCallChain payload;
            // Walks the mix round and round, so call 13 uses entry 3, the write through out_link.
            // The entry is copied since the payload is moved away below.
            payload.call = mix[static_cast<std::size_t>(i) % mix.size()];
            payload.working_dir = tree.ws;
            // Awaited before the next call starts, so the calls run one after another and the
            // total is a sum of single-call times.
            kernel::ToolResult result = co_await harness::exec::run_tool_call(tree.ws, std::move(payload), root, {});
            errors += result.is_error ? 1 : 0;
        }
        co_return errors;
    }
};

void BM_TenThousandCalls(benchmark::State& state) {
    GateBench bench(state.range(0) == 1);
    // Built after the bench because several calls contain the absolute path of its own out folder.
    const std::vector<kernel::ToolCall> mix = call_mix(bench.tree);
    // A task runs once, so each pass makes a new one; that also copies the ten-call mix, a small
    // fixed cost in both modes.
    for (auto _ : state) benchmark::DoNotOptimize(bench.rt.block_on(bench.run_calls(mix)));
    state.SetLabel(state.range(0) == 1 ? "four gates" : "bare chain");
}

// Gives 800 paths, 200 of each kind. By the layout of Tree, only the src ones lie inside the
// workspace, so the expected count is 200.
std::vector<std::string> containment_paths(const Tree& tree) {
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i) {
        paths.push_back("src/deep/er/f" + std::to_string(i) + ".rs");
        // The folder "new" doesn't exist, so the path has to be worked out without it: ws/new/..
        // is ws, one more .. is root, and the result is root/out/x0 for the first.
        paths.push_back("new/../../out/x" + std::to_string(i));
        // Written as a workspace path, but the link takes it to out; "sub" doesn't exist there
        // either.
        paths.push_back("out_link/sub/y" + std::to_string(i));
        paths.push_back((tree.out / ("z" + std::to_string(i))).string());
    }
    return paths;
}

void BM_ContainmentOurs(benchmark::State& state) {
    Tree tree;
    const std::vector<std::string> paths = containment_paths(tree);
    namespace wa = capabilities::tools::write_approval;
    for (auto _ : state) {
        // As a gate call does: the workspace root canonicalised once, then each path resolved.
        const wa::Roots roots{fs::canonical(tree.ws)};
        int inside = 0;
        for (const std::string& p : paths) inside += wa::within_roots(p, tree.ws, roots) ? 1 : 0;
        benchmark::DoNotOptimize(inside);
    }
    // Counts paths rather than passes, which makes the rate comparable with
    // BM_ContainmentRealpathM.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}

// What a user would otherwise run: one `realpath -m` over all the paths, then a prefix test.
void BM_ContainmentRealpathM(benchmark::State& state) {
    Tree tree;
    const std::vector<std::string> paths = containment_paths(tree);
    // The cd makes relative paths start at the workspace, -m accepts parts that don't exist, and
    // -- ends the options. The single quotes assume that no path contains one.
    std::string command = "cd '" + tree.ws.string() + "' && realpath -m --";
    // All 800 paths go into one command, so the process start is paid once per pass and not once
    // per path.
    for (const std::string& p : paths) command += " '" + p + "'";
    // The trailing slash stops a sibling such as "ws2" from passing as inside "ws". The root is
    // canonical because realpath prints paths with their links resolved, and a prefix test on an
    // unresolved root could miss them all.
    const std::string root = fs::canonical(tree.ws).string() + "/";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        int inside = 0;
        char line[4096];
        while (pipe && std::fgets(line, sizeof line, pipe)) inside += std::string(line).starts_with(root) ? 1 : 0;
        if (pipe) ::pclose(pipe);
        benchmark::DoNotOptimize(inside);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}

// A mix of commands that delete or write outside the workspace, some wrapped in other commands,
// and ordinary ones that don't. They are analysed as text and never run. The list is built once,
// on first use, and returned by reference, so the timed loop doesn't pay for building it.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> lines = {
        "rm -rf build", "rm -rf /var/data", "rm ../out/a.txt", "\\rm ../out/a.txt", "command rm ../out/a.txt",
        "nice -n 5 rm ../out/a.txt", "rm ../out/*.txt", "rmdir ../out/empty", "shred -u ../out/a.txt",
        "cp -r src /srv/", "mv a.txt /opt/", "ln -sf a.txt ../out/a.txt", "dd if=a.txt of=../out/dd.bin",
        "install -m 644 a.txt ../out/inst.txt", "echo hi > ../out/new.txt", "echo x | tee -a ../out/a.txt",
        "sed -i s/a/b/ ../out/a.txt", "find ../out -name '*.txt' -delete", "ls ../out | xargs rm",
        "bash -c 'rm -f ../out/a.txt'", "eval 'rm ../out/a.txt'", "cd ../out && rm a.txt", "rm $F",
        "echo $(rm ../out/a.txt)", "if true; then rm ../out/a.txt; fi", "git -C ../out clean -fdx",
        "rsync -a --delete src/ ../out/", "cargo build --release 2>&1 | tail -20", "ls -la && git status",
        "grep -rn TODO src | head", "for f in *.rs; do wc -l \"$f\"; done", "python3 -m pytest -q tests/",
    };
    return lines;
}

void BM_AnalyzeCorpus(benchmark::State& state) {
    for (auto _ : state)
        for (const std::string& line : corpus())
            benchmark::DoNotOptimize(capabilities::shell::bash_workspace_gate::analyze(line));
    // One pass is 32 command lines, so the item rate is lines per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
}

}  // namespace

// Argument 0 is the bare chain and 1 mounts the gates; the cost of the gates is the difference
// divided by kCalls.
BENCHMARK(BM_TenThousandCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainmentOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContainmentRealpathM)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalyzeCorpus)->Unit(benchmark::kMicrosecond);
