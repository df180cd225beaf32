// Loop-policy rows: one request through every request row with a no-op model call (no images, and 100),
// round signatures of a large round, and overlapping file reads sequential against the parallel row,
// with `xargs -P4 cat` over the same files as the reference.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/toml/document.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/loop_guards.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/tool_batch.hpp"
#include "harness/toolbox.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/scope.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::harness;

// Drives one awaitable to its end on the calling thread, with an io_context of its own, and hands
// back its value.
template <typename T>
T run_here(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    std::optional<T> out;
    // The awaitable and the reference are parameters, not captures, so they live in the coroutine
    // frame and do not depend on the lambda object. The reference to out holds because io.run()
    // returns before out goes away.
    auto wrap = [](boost::asio::awaitable<T> op, std::optional<T>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(op));
    };
    boost::asio::co_spawn(io, wrap(std::move(op), out), [](std::exception_ptr e) {
        // An exception thrown in this handler leaves through io.run(), so a failed operation never
        // reaches the read of out below.
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return std::move(*out);
}

plexus::RowConfig row_config(std::string_view text) {
    return plexus::RowConfig(std::make_shared<const toml::Value>(toml::parse(text).value()));
}

// The first argument is the number of images in the message; the second says whether the policy
// rows are mounted on the root context.
void BM_RequestThroughEveryRequestRow(benchmark::State& state) {
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    const bool rows = state.range(1) != 0;
    if (rows) {
        for (const auto& row : policy::loop_policy_rows()) {
            // Just the timeout row gets a setting; the others are mounted with an empty table.
            const std::string config = row->id() == "llm-request-timeout" ? "request_secs = 3600" : "";
            (void)run_here(row->mount(root, row_config(config)));
        }
    }
    LlmRequest request;
    kernel::Message m;
    m.text = "look at these";
    // Each image holds 1,024 characters, so 100 of them add 102,400 bytes to the request.
    for (int i = 0; i < state.range(0); ++i) m.images.push_back(kernel::ImageContent{"image/png", std::string(1024, 'A')});
    request.request.messages = {m};
    // Ends the chain with a fixed reply and no waiting, which leaves the chain's own cost to be
    // measured.
    plexus::Terminal<LlmRequestChain> noop = [](LlmRequest) -> plexus::Async<LlmResult> {
        LlmReply reply;
        reply.text = "ok";
        co_return reply;
    };
    for (auto _ : state) {
        // run_here() makes an io_context in each iteration, with or without rows, so that cost
        // cancels out when the two cases are compared.
        LlmResult result = run_here(plexus::event::run_chain<LlmRequestChain>(root, request, noop));
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(rows ? "every request row" : "no rows");
}
BENCHMARK(BM_RequestThroughEveryRequestRow)->Args({0, 0})->Args({0, 1})->Args({100, 0})->Args({100, 1});

void BM_RoundSignature64Calls64KiB(benchmark::State& state) {
    std::vector<kernel::ToolCall> calls;
    // The fill letter repeats after 26 calls (0 and 26 both use 'a'), but the ids c0 and c26 still
    // differ.
    for (int i = 0; i < 64; ++i)
        calls.push_back(kernel::ToolCall{"c" + std::to_string(i), "write_file",
                                         std::string(65536, static_cast<char>('a' + i % 26))});
    for (auto _ : state) benchmark::DoNotOptimize(loop_guards::round_signature(calls));
    // Counts the arguments alone: 64 × 65,536 = 4 MiB per round, without ids and names.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 65536);
}
BENCHMARK(BM_RoundSignature64Calls64KiB);

// Reads a file off the blocking pool, as the file tools do; safe to overlap.
class ReadTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "read_file"; }
    std::string description() const override { return "read"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_parallel_safe(std::string_view) const override { return true; }
    std::string permission_key(std::string_view) const override { return "read_file"; }
    // The argument string is the file path itself, not JSON; BM_ThirtyTwoReads fills its calls to
    // match.
    boost::asio::awaitable<kernel::ToolResult> execute(std::string path, const kernel::ToolContext&) override {
        // The path is copied into the closure, which then owns what it needs when it moves to the
        // pool.
        auto read = [path] {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        std::string text = co_await async::spawn_blocking(std::move(read));
        // The output is just the length, "262144" for a fixture file, so the file's bytes are not
        // carried through the batch results.
        co_return kernel::ToolResult{"", std::to_string(text.size()), {}, false};
    }
};

// Writes 32 files of 256 KiB, 8 MiB in all. The process id in the directory name keeps two
// benchmark processes running at once from sharing, and removing, the same files.
struct ReadFixture {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("policy-bench-" + std::to_string(::getpid()));
    std::vector<std::string> files;
    ReadFixture() {
        std::filesystem::create_directories(dir);
        for (int i = 0; i < 32; ++i) {
            files.push_back((dir / ("f" + std::to_string(i) + ".txt")).string());
            std::ofstream(files.back()) << std::string(256 * 1024, 'x');
        }
    }
    ~ReadFixture() { std::filesystem::remove_all(dir); }
};

void BM_ThirtyTwoReads(benchmark::State& state) {
    ReadFixture fixture;
    async::Runtime rt{async::RuntimeOptions{4}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    // One registry object is both filled into the root context and passed to agent::create below,
    // so the two refer to the same agents.
    auto registry = std::make_shared<AgentRegistry>();
    (void)plexus::service::fill<seams::Agents>(root, registry);
    auto toolbox = std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    (void)seams::toolbox_insert(*toolbox, "bench", std::make_shared<ReadTool>());
    (void)plexus::service::fill<plexus::seams::Tools>(root, toolbox);
    const bool parallel = state.range(0) != 0;
    // Argument 1 mounts the parallel row on root, through which the batch chain runs. With
    // argument 0 the row is absent and the sequential terminal does the work.
    if (parallel) (void)rt.block_on(policy::tool_exec_parallel_row()->mount(root, row_config("max_parallel = 4")));
    AgentSpec spec;
    spec.session_id = "bench";
    AgentRef agent = *rt.block_on(agent::create(std::move(spec), registry, root));
    std::vector<kernel::ToolCall> calls;
    for (std::size_t i = 0; i < fixture.files.size(); ++i)
        calls.push_back(kernel::ToolCall{"c" + std::to_string(i), "read_file", fixture.files[i]});
    plexus::Context ctx = agent->context();
    for (auto _ : state) {
        // Each iteration gets its own batch and cancel token, while the list of calls and the
        // agent are set up once outside the loop.
        ToolBatch batch{calls, fixture.dir, async::CancelToken(), 1, 1};
        plexus::Terminal<ToolBatchChain> terminal = [ctx](ToolBatch b) { return exec::sequential_tool_batch(std::move(b), ctx); };
        // The chain runs on root but inside the scope of the agent's context, the same context the
        // terminal captured.
        auto results = rt.block_on(plexus::context::scope(ctx, plexus::event::run_chain<ToolBatchChain>(root, batch, terminal)));
        benchmark::DoNotOptimize(results);
    }
    state.SetLabel(parallel ? "tool-exec-parallel, 4 at a time" : "sequential");
}
// The reads happen on other threads, so this thread's CPU time would miss most of them; wall time
// shows the gain from overlapping.
BENCHMARK(BM_ThirtyTwoReads)->Arg(0)->Arg(1)->UseRealTime();

void BM_ThirtyTwoReadsXargsCat(benchmark::State& state) {
    ReadFixture fixture;
    // With 32 files, -n8 makes four cat processes of 8 files (2 MiB) each, and -P4 lets all four
    // run at once. The shell and ls are part of the measured time.
    const std::string command = "ls " + fixture.dir.string() + "/*.txt | xargs -P4 -n8 cat > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    state.SetLabel("reference: xargs -P4 cat (one process per 8 files)");
}
// The work is done in child processes, whose CPU time is not charged to this thread, hence wall
// time.
BENCHMARK(BM_ThirtyTwoReadsXargsCat)->UseRealTime();

}  // namespace
