// Settings edits, release-note parsing and task-file reading, beside python3 tomllib and jq.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/toml/document.hpp"
#include "config/changelog.hpp"
#include "config/settings.hpp"
#include "schedule/task_json.hpp"
#include "schedule/task_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// Times a settings edit, release-note parsing and the loading of task files in process, and runs
// python3 and jq over matching input for comparison. The external commands measure themselves and
// print seconds; seconds_from collects that number and the benchmark reports it as manual time, so
// launching the outer shell is not counted. Input files live in named directories under the system
// temp path and stay there after the run, which lets task_store_with reuse them.
std::string large_config() {
    std::string text = "# a large configuration\nauto_update = true\n\n";
    // The header gives 3 newlines and each provider block 6, so the loop stops after 333 blocks at
    // 3 + 1998 = 2001 lines. The search table then brings the text to 2003.
    for (int i = 0; std::count(text.begin(), text.end(), '\n') < 2000; ++i) {
        text += "[providers.p" + std::to_string(i) + "]\n# provider " + std::to_string(i) +
                "\ntype = \"openai\"\nmodel = \"m" + std::to_string(i) + "\"\nbase_url = \"https://example.invalid/v1\"\n\n";
    }
    text += "[tools.search]\ntimeout_secs = 30\n";
    return text;
}

fs::path bench_dir(const std::string& name) {
    // An existing directory is accepted as it is, with whatever files an earlier run left in it.
    fs::path dir = fs::temp_directory_path() / ("quorvel-bench-" + name);
    fs::create_directories(dir);
    return dir;
}

// Runs a shell command that prints seconds; nothing when it fails.
std::optional<double> seconds_from(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    char buf[128] = {};
    // Reads the first line only, and before pclose, which waits for the command and yields its
    // exit status. Both the line and a zero status are required, so a missing tool ends up as
    // nullopt.
    bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
    int rc = ::pclose(pipe);
    if (!read || rc != 0) return std::nullopt;
    return std::strtod(buf, nullptr);
}

void BM_SetValueIn2000LineConfig(benchmark::State& state) {
    auto doc = toml::Document::parse(large_config());
    const auto* spec = config::settings::find_setting("tools.search.timeout_secs");
    int value = 1;
    for (auto _ : state) {
        // Every edit starts from the same parsed document, so edits do not pile up. The price is
        // that the copy is part of the measured time.
        toml::Document copy = *doc;
        // The new value cycles through 1 to 300: the first pass writes 2, a counter of 299 writes
        // 300, and 300 wraps to 1.
        auto fault = config::settings::set_value(*spec, copy, std::to_string(1 + value++ % 300));
        benchmark::DoNotOptimize(fault);
    }
}
BENCHMARK(BM_SetValueIn2000LineConfig)->Unit(benchmark::kMicrosecond);

// The same file read by python3's tomllib, per read (the tool a user would reach for).
void BM_PythonTomllibReads2000LineConfig(benchmark::State& state) {
    fs::path file = bench_dir("tomllib") / "config.toml";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // python3 opens it.
    std::ofstream(file, std::ios::binary) << large_config();
    // The file is read before the clock starts, and the printed figure is the mean of 20 parses.
    // Interpreter start-up and disk access are therefore left out.
    std::string cmd = "python3 -c 'import tomllib,time,sys; s=open(sys.argv[1]).read(); t=time.perf_counter(); "
                      "[tomllib.loads(s) for _ in range(20)]; print((time.perf_counter()-t)/20)' " +
                      file.string();
    for (auto _ : state) {
        auto secs = seconds_from(cmd);
        if (!secs) {
            state.SkipWithError("python3 tomllib not available");
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
        state.SetIterationTime(*secs);
    }
}
BENCHMARK(BM_PythonTomllibReads2000LineConfig)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

void BM_ParseReleaseNotes(benchmark::State& state) {
    // Argument 0 selects English and any other value Chinese; the registration below passes 0 and
    // 1.
    auto language = state.range(0) == 0 ? i18n::UiLanguage::English : i18n::UiLanguage::Chinese;
    for (auto _ : state) {
        auto list = config::changelog::entries_in(language);
        benchmark::DoNotOptimize(list);
    }
    state.SetLabel(language == i18n::UiLanguage::English ? "English, completed from Chinese" : "Chinese");
}
BENCHMARK(BM_ParseReleaseNotes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

fs::path task_store_with(int count) {
    fs::path dir = bench_dir("tasks");
    // Files are written in ascending order, so the last name stands for the whole set: for 10000
    // tasks that is t9999.json. After changing the fields below, empty the directory, or the old
    // files are used again.
    if (fs::exists(dir / ("t" + std::to_string(count - 1) + ".json"))) return dir;
    for (int i = 0; i < count; ++i) {
        schedule::ScheduleTask t;
        t.id = "t" + std::to_string(i);
        t.title = "Task " + std::to_string(i);
        t.prompt = "Check the build and report what failed";
        t.cwd = "/srv/project";
        // The first value runs from 1 to 7: task 0 gets 1, task 6 gets 7 and task 7 gets 1 again.
        t.schedule = schedule::Weekly{static_cast<std::uint8_t>(1 + i % 7), "09:30"};
        std::ofstream(dir / (t.id + ".json"), std::ios::binary) << schedule::write_task_json(t);
    }
    return dir;
}

void BM_Load10000TaskFiles(benchmark::State& state) {
    fs::path dir = task_store_with(10000);
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            // The id must match the file names from task_store_with. One iteration loads all
            // 10,000 tasks, so the reported time is for the full set.
            auto task = schedule::load_task(dir, "t" + std::to_string(i));
            benchmark::DoNotOptimize(task);
        }
    }
}
BENCHMARK(BM_Load10000TaskFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Jq10000TaskFiles(benchmark::State& state) {
    fs::path dir = task_store_with(10000);
    // The cd lets ls pass bare file names to xargs, which packs them into as few jq runs as fit.
    // The interval includes ls, xargs and jq start-up. The awk program is in double quotes so that
    // the shell fills in both times first, and the && chain means a failed jq prints nothing.
    std::string cmd = "cd " + dir.string() +
                      " && s=$(date +%s.%N) && ls | xargs jq -c .id >/dev/null && e=$(date +%s.%N) && awk \"BEGIN{print $e - $s}\"";
    for (auto _ : state) {
        auto secs = seconds_from(cmd);
        if (!secs) {
            state.SkipWithError("jq or bc not available");
            break;
        }
        state.SetIterationTime(*secs);
    }
}
BENCHMARK(BM_Jq10000TaskFiles)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
