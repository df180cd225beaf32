// The team row's left-out role notices on a 100,000-event session: a session's first turn (one
// walk of the log, two commits), every later turn (served already), and, for scale, what one copy
// of the log would cost instead of the walk.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "harness/team/role_notices.hpp"
#include "kernel/session/event.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/realm.hpp"
#include "plexus/service.hpp"

namespace {

namespace qh = quorvel::harness;
namespace ev = quorvel::kernel::session::ev;

constexpr std::uint64_t kEvents = 100'000;

struct NoticeBench {
    quorvel::plexus::App app = quorvel::plexus::context::new_root_context({}, {});
    quorvel::plexus::Context realm = quorvel::plexus::realm::create_child(app.root_context());
    std::shared_ptr<qh::Session> session =
        std::make_shared<qh::Session>(qh::SessionMetadata{"bench", 0, 0, nullptr, std::nullopt}, qh::system_session_clock());

    NoticeBench() {
        std::vector<qh::LogRecord> records;
        records.reserve(kEvents);
        for (std::uint64_t i = 1; i <= kEvents; ++i) {
            if (i % 2) records.push_back({ev::UserMessage{i / 2, "please look at src/main.cpp and fix the test", {}}, i, i});
            else records.push_back({ev::StepEnd{i / 2, 1, 0}, i, i});
        }
        qh::session::restore(*session, std::move(records));
        (void)quorvel::plexus::service::fill<qh::seams::Sessions>(realm, session);
    }
    qh::team::TeamRoleNotices state(std::uint64_t round) const {
        const std::string n = std::to_string(round);
        return {{{"planner" + n, "no model"}, {"docs_writer" + n, "unreadable"}}, realm};
    }
};

// Each round is a new handler with new roles: the walk finds neither text and both are committed.
void BM_RoleNoticesFirstTurn(benchmark::State& state) {
    NoticeBench bench;
    std::uint64_t round = 0;
    for (auto _ : state) qh::team::role_notices(bench.state(++round), qh::TurnStarting{"go", 1});
    state.counters["commits"] = benchmark::Counter(static_cast<double>(2 * round));
}
BENCHMARK(BM_RoleNoticesFirstTurn)->Unit(benchmark::kMillisecond);

void BM_RoleNoticesServedTurn(benchmark::State& state) {
    NoticeBench bench;
    const qh::team::TeamRoleNotices served = bench.state(0);
    qh::team::role_notices(served, qh::TurnStarting{"go", 1});
    for (auto _ : state) qh::team::role_notices(served, qh::TurnStarting{"go", 2});
}
BENCHMARK(BM_RoleNoticesServedTurn)->Unit(benchmark::kNanosecond);

void BM_LogCopyForComparison(benchmark::State& state) {
    NoticeBench bench;
    for (auto _ : state) benchmark::DoNotOptimize(qh::session::log_events(*bench.session));
}
BENCHMARK(BM_LogCopyForComparison)->Unit(benchmark::kMillisecond);

}  // namespace
