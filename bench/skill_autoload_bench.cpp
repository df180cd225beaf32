// Automatic skill selection on a 32 KiB prompt (the largest it examines): cleaning and the phrase
// rules, and choosing among 1,000 installed skills; beside `grep -F -i -f` of the same phrases
// over the same bytes, which is what a person would run to find them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capabilities/skills/memory_skill_registry.hpp"
#include "harness/skills/auto_load/phrases.hpp"
#include "harness/skills/auto_load/prompt.hpp"
#include "harness/skills/auto_load/select.hpp"

namespace {

namespace fs = std::filesystem;
namespace al = quorvel::harness::skills::auto_load;

// Times judging a prompt, choosing among a thousand registered skills, and a grep process run over
// the same prompt. One builder makes the text for both the judging and the grep case, so the two
// read identical bytes. The grep case writes its inputs to a temporary directory owned by a local
// object, which keeps setup and removal outside the timed loop.
std::string prompt_32k() {
    // Prose, quoted spans, a fenced log and a quoted reply: the shapes the cleaning drops.
    const std::string chunk =
        "Please look at the module that \"parses\" the config, it's slow and `the cache` never clears.\n"
        "```\nthread main panicked at src/lib.rs:10\n```\n> an earlier reply quoted here\n"
        "这个函数在加载配置时会卡住，我们需要看看原因。\n";
    // Its length is reserved in the loop condition below, so whole chunks are added only while the
    // total stays within kPromptLimit. Sizes are in bytes, so each Chinese character counts as
    // three.
    const std::string ending = "why does the build crash after the test failed?\n";
    std::string prompt;
    while (prompt.size() + chunk.size() + ending.size() <= al::kPromptLimit) prompt += chunk;
    return prompt + ending;
}

void BM_AutoLoadJudge32KiB(benchmark::State& state) {
    const std::string prompt = prompt_32k();
    for (auto _ : state) benchmark::DoNotOptimize(al::judge_prompt(al::clean_prompt(prompt)));
    // The rate is based on the prompt before cleaning, since both steps are timed together.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(prompt.size()));
}
BENCHMARK(BM_AutoLoadJudge32KiB)->Unit(benchmark::kMicrosecond);

void BM_AutoLoadChoose1000Skills(benchmark::State& state) {
    quorvel::capabilities::skills::MemorySkillRegistry registry;
    for (int i = 0; i < 1000; ++i) {
        quorvel::capabilities::skills::Skill skill;
        skill.name = "skill-" + std::to_string(i);
        skill.description = "helps with task number " + std::to_string(i);
        skill.body = "steps";
        // Just one skill in the thousand is given an auto_load value, halfway through the
        // registration order; the others keep the default.
        if (i == 500) skill.auto_load = quorvel::capabilities::skills::SkillAutoLoad::Debugging;
        registry.add_skill(std::move(skill));
    }
    for (auto _ : state) benchmark::DoNotOptimize(al::choose_skill(registry));
}
BENCHMARK(BM_AutoLoadChoose1000Skills)->Unit(benchmark::kMicrosecond);

struct GrepFiles {
    fs::path dir;
    GrepFiles() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer.
        std::string pattern = (fs::temp_directory_path() / "quorvel-autoload-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        std::ofstream(dir / "prompt.txt", std::ios::binary) << prompt_32k();
        // This stream is flushed and closed when the constructor returns, before grep opens the
        // file.
        std::ofstream phrases(dir / "phrases.txt", std::ios::binary);
        // Writes one phrase per line, the form that grep -f reads.
        auto add = [&phrases](const auto& table) {
            for (std::string_view p : table) phrases << p << '\n';
        };
        namespace ph = al::phrases;
        add(ph::kOptOut), add(ph::kIntentWords), add(ph::kDocumentationOnly), add(ph::kSimpleWords);
        add(ph::kFailureEvidence), add(ph::kBugWords), add(ph::kHelpQuestions);
    }
    ~GrepFiles() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec, where a filesystem_error
        // would escape from a destructor.
        fs::remove_all(dir, ec);
    }
};

void BM_GrepPhrases32KiB(benchmark::State& state) {
    const GrepFiles files;
    const std::string command = "grep -c -F -i -f '" + (files.dir / "phrases.txt").string() + "' '" +
                                (files.dir / "prompt.txt").string() + "' > /dev/null";
    // std::system starts a shell each time, so process startup is part of the figure.
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_GrepPhrases32KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
