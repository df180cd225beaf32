// The ordered pipeline behind the parallel content search: outcomes come back in the order jobs
// went in whatever order threads finish them, a take that says stop ends the producer and the
// workers, and a job that throws is reported, not lost.
#include "capabilities/world/detail/ordered_pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel::capabilities::world::detail {
namespace {

using PipelineOfInts = OrderedPipeline<int, int>;

// Runs `jobs` through a pipeline with `helpers` extra threads; returns the jobs in the order taken.
struct PipelineRun {
    std::vector<int> taken;
    std::vector<int> pushed;  // the jobs the producer got in before a push failed
    std::exception_ptr failure;
};

PipelineRun run_pipeline(int jobs, unsigned helpers, std::size_t window, int stop_after, int throw_at) {
    PipelineRun out;
    PipelineOfInts::Run run = [&](int& job, int& outcome, std::size_t) {
        if (job == throw_at) throw std::runtime_error("job failed");
        // Later jobs finish first more often than not.
        std::this_thread::sleep_for(std::chrono::microseconds((jobs - job) % 7 * 50));
        outcome = job * 10;
    };
    PipelineOfInts::Take take = [&](int& job, int& outcome) {
        EXPECT_EQ(outcome, job * 10);
        out.taken.push_back(job);
        return static_cast<int>(out.taken.size()) != stop_after;
    };
    PipelineOfInts pipeline(window, run, take);
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < helpers; ++w) threads.emplace_back([&pipeline, w] { pipeline.serve(w + 1); });
    for (int i = 0; i < jobs; ++i) {
        if (!pipeline.push(i)) break;
        out.pushed.push_back(i);
    }
    pipeline.close();
    pipeline.serve(0);
    for (std::thread& t : threads) t.join();
    out.failure = pipeline.failure();
    return out;
}

std::vector<int> first_jobs(int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(i);
    return out;
}

TEST(OrderedPipeline, OutcomesComeBackInPushOrderWithAnyNumberOfThreads) {
    struct Case {
        unsigned helpers;
        std::size_t window;
    };
    // No helper: the producer runs every job itself, also while the window is full.
    for (const Case c : {Case{0, 4}, Case{3, 4}, Case{7, 1000}, Case{2, 1}}) {
        const PipelineRun r = run_pipeline(300, c.helpers, c.window, /*stop_after=*/-1, /*throw_at=*/-1);
        EXPECT_EQ(r.taken, first_jobs(300)) << c.helpers << " helpers, window " << c.window;
        EXPECT_FALSE(r.failure);
    }
}

TEST(OrderedPipeline, ATakeThatStopsEndsTheTakesAndThePushes) {
    const PipelineRun r = run_pipeline(5000, 3, 8, /*stop_after=*/40, /*throw_at=*/-1);
    EXPECT_EQ(r.taken, first_jobs(40));
    EXPECT_LT(r.pushed.size(), 5000u) << "the producer is turned away once the answer is full";
}

TEST(OrderedPipeline, AJobThatThrowsIsReportedAndStopsTheTakes) {
    const PipelineRun r = run_pipeline(500, 3, 16, /*stop_after=*/-1, /*throw_at=*/100);
    ASSERT_TRUE(r.failure);
    EXPECT_THROW(std::rethrow_exception(r.failure), std::runtime_error);
    ASSERT_LE(r.taken.size(), 100u);
    EXPECT_EQ(r.taken, first_jobs(static_cast<int>(r.taken.size()))) << "nothing past the failed job is taken";
}

}  // namespace
}  // namespace quorvel::capabilities::world::detail
