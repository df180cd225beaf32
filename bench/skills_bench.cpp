// list_skills and the AVAILABLE SKILLS block over 1,000 skills, beside `grep -il` over the same
// 1,000 SKILL.md files (how a person would otherwise search them).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "capabilities/skills/memory_skill_registry.hpp"
#include "capabilities/skills/render_available.hpp"
#include "capabilities/skills/use_skill.hpp"

namespace {

namespace cs = quorvel::capabilities::skills;

// Times listing and rendering a thousand skills held in a registry, and a recursive grep over the
// same skills written as files. description_of supplies the text for both sides, so a search meets
// the same words in memory and on disk. The registry and the file tree are built before the timed
// loops begin.
constexpr int kSkills = 1000;

std::string description_of(int i) {
    // Indexes divisible by 7 (0, 7, up to 994) get the Deploy wording, so 143 of the 1,000
    // descriptions contain it. The capital D means that the upper-case query and the lower-case
    // grep pattern match only when case is ignored.
    return "Use when working on area " + std::to_string(i) + " of the build: compiles, links and checks the " +
           (i % 7 == 0 ? "Deploy pipeline" : "test matrix") + " with the usual flags and reports what failed.";
}

std::shared_ptr<cs::MemorySkillRegistry> thousand_skills() {
    auto registry = std::make_shared<cs::MemorySkillRegistry>();
    for (int i = 0; i < kSkills; ++i) {
        cs::Skill skill;
        skill.name = "skill-" + std::to_string(i);
        skill.description = description_of(i);
        // Only a path string; the registry cases create nothing on disk.
        skill.file = "/skills/" + skill.name + "/SKILL.md";
        registry->add_skill(std::move(skill));
    }
    return registry;
}

void BM_ListSkills(benchmark::State& state, const char* arguments) {
    const auto registry = thousand_skills();
    for (auto _ : state) benchmark::DoNotOptimize(cs::list_skills_call(*registry, arguments));
}
BENCHMARK_CAPTURE(BM_ListSkills, first_page, "{}");
BENCHMARK_CAPTURE(BM_ListSkills, query_deploy, R"({"query":"DEPLOY"})");
BENCHMARK_CAPTURE(BM_ListSkills, query_none, R"({"query":"no such words anywhere"})");
// Offset 980 leaves 20 of the 1,000 skills, fewer than the limit of 50, so this page is a short
// one.
BENCHMARK_CAPTURE(BM_ListSkills, last_page, R"({"offset":980,"limit":50})");

void BM_RenderAvailable(benchmark::State& state) {
    const auto registry = thousand_skills();
    for (auto _ : state) benchmark::DoNotOptimize(cs::skills_render_available(*registry, "skill-42 and skill-7"));
}
BENCHMARK(BM_RenderAvailable);

// The peer: grep over the same skills written as files.
void BM_GrepSkillFiles(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "skills-bench-tree";
    // The directory name is fixed, so a tree left by an interrupted run is cleared first.
    std::filesystem::remove_all(dir);
    for (int i = 0; i < kSkills; ++i) {
        const std::filesystem::path skill = dir / ("skill-" + std::to_string(i));
        std::filesystem::create_directories(skill);
        std::ofstream(skill / "SKILL.md") << "---\nname: skill-" << i << "\ndescription: " << description_of(i)
                                          << "\n---\nSteps.\n";
    }
    // With -l grep prints each matching file's name once, and -i lets the pattern match "Deploy".
    const std::string command = "grep -ril deploy " + dir.string() + " > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GrepSkillFiles)->Unit(benchmark::kMillisecond);

}  // namespace
