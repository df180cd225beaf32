// The headless run's output and start: 100,000 `message.delta` lines written to a pipe the way a
// run writes them (one locked, flushed write each) against the same bytes written raw in one go,
// and the time from exec of `quorvel -p` to its first request at the scripted model server.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/launch/jsonl_event.hpp"
#include "peers/chat_sse.hpp"
#include "peers/scripted_model_server.hpp"

namespace {

constexpr int kDeltaLines = 100'000;

// Standard output goes to a pipe whose other end a thread drains, for as long as this lives.
class StdoutToPipe {
public:
    StdoutToPipe() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        ::dup2(fds[1], 1);
        ::close(fds[1]);
        reader_ = std::thread([fd = fds[0], this] {
            char buffer[1 << 16];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) drained_ += static_cast<std::size_t>(n);
            ::close(fd);
        });
    }
    ~StdoutToPipe() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        reader_.join();
    }
    std::size_t drained() const { return drained_; }

private:
    int saved_ = -1;
    std::thread reader_;
    std::size_t drained_ = 0;
};

// A token-sized delta, as models stream them.
std::string delta_text(int i) { return i % 7 == 0 ? " the\n" : " token" + std::to_string(i % 100); }

void BM_JsonlDeltaLinesToPipe(benchmark::State& state) {
    for (auto _ : state) {
        StdoutToPipe pipe;
        for (int i = 0; i < kDeltaLines; ++i) {
            auto written = quorvel::cli::write_jsonl_event(quorvel::cli::jsonl::message_delta(delta_text(i)));
            benchmark::DoNotOptimize(written);
        }
    }
    state.SetItemsProcessed(state.iterations() * kDeltaLines);
}
BENCHMARK(BM_JsonlDeltaLinesToPipe)->Unit(benchmark::kMillisecond);

// The floor: the same lines, formatted beforehand, in one write.
void BM_RawLinesToPipe(benchmark::State& state) {
    std::string all;
    for (int i = 0; i < kDeltaLines; ++i) all += quorvel::cli::jsonl::line(quorvel::cli::jsonl::message_delta(delta_text(i)));
    for (auto _ : state) {
        StdoutToPipe pipe;
        std::fwrite(all.data(), 1, all.size(), stdout);
        std::fflush(stdout);
    }
    state.SetItemsProcessed(state.iterations() * kDeltaLines);
}
BENCHMARK(BM_RawLinesToPipe)->Unit(benchmark::kMillisecond);

// Exec of `quorvel -p` in a fresh home and directory until the scripted server sees its request.
void BM_ExecToFirstRequest(benchmark::State& state) {
    const char* dir_env = std::getenv("QUORVEL_BINARY_DIR");
    const std::string binary = (std::filesystem::path(dir_env ? dir_env : QUORVEL_BUILD_DIR) / "quorvel").string();
    const std::filesystem::path scratch = std::filesystem::temp_directory_path() / ("quorvel-exec-bench-" + std::to_string(::getpid()));
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch / "dir");
        quorvel::test_peers::ScriptedModelServer server;
        namespace sse = quorvel::test_peers::chat_sse;
        server.push(sse::reply({sse::content("ok"), sse::finish("stop"), sse::done()}));
        std::vector<std::string> env_text{"PATH=/usr/bin:/bin", "HOME=" + scratch.string(), "LANG=C.UTF-8",
                                          "QUORVEL_HOME=" + (scratch / "home").string(),
                                          "QUORVEL_BASE_URL=" + server.url("/v1"), "QUORVEL_API_KEY=sk-bench",
                                          "QUORVEL_MODEL=bench-model"};
        std::vector<std::string> argv_text{binary, "-C", (scratch / "dir").string(), "-p", "hi", "-y"};
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        state.ResumeTiming();

        pid_t pid = -1;
        if (::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            state.SkipWithError("cannot start quorvel");
            break;
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server.requests().empty() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));

        state.PauseTiming();
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (server.requests().empty()) state.SkipWithError("no request arrived");
        state.ResumeTiming();
    }
    std::filesystem::remove_all(scratch);
}
BENCHMARK(BM_ExecToFirstRequest)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
