// Projections: per-session folds of the session log, brought up to date after every commit.
#include "harness/projections.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace quorvel::harness {

struct Projections::Folded {
    std::uint64_t cursor = 0;
    std::map<std::string, nlohmann::ordered_json> states;
    std::map<std::string, std::uint64_t> seen;  // per projector: the last seq folded into it
};

struct ProjectionsAccess {
    static auto& projectors(Projections& p) { return p.projectors_; }
    static auto& sessions(Projections& p) { return p.sessions_; }
    static const auto& sessions(const Projections& p) { return p.sessions_; }
};

Projections::Projections() = default;
Projections::~Projections() = default;

namespace projections {

void register_projector(Projections& projections, std::shared_ptr<Projector> projector) {
    ProjectionsAccess::projectors(projections).lock()->push_back(std::move(projector));
}

namespace {
void log_projector_failure(const Session& session, const std::string& name, std::uint64_t seq, std::string_view error) {
    QV_ERROR("quorvel_harness::session", "a projector failed", {"session_id", session.id()}, {"projector", name},
             {"seq", seq}, {"error", error});
}
}  // namespace

void catch_up(Projections& projections, const Session& session) {
    std::vector<std::shared_ptr<Projector>> projectors = *ProjectionsAccess::projectors(projections).lock();
    auto sessions = ProjectionsAccess::sessions(projections).write();
    auto& slot = (*sessions)[session.id()];
    if (!slot) slot = std::make_shared<Projections::Folded>();
    Projections::Folded& folded = *slot;
    // A projector that joined late starts from null and is brought up from the log's start.
    std::uint64_t from = folded.cursor;
    for (const auto& projector : projectors) {
        auto seen = folded.seen.find(projector->name());
        from = std::min(from, seen == folded.seen.end() ? 0 : seen->second);
    }
    // Read under the states lock, so two racing catch-ups never fold a record twice.
    std::vector<LogRecord> records = session::events_since(session, from);
    if (records.empty()) return;
    for (const LogRecord& record : records) {
        for (const auto& projector : projectors) {
            const std::string name = projector->name();
            std::uint64_t& seen = folded.seen[name];
            if (record.seq <= seen) continue;
            auto [it, inserted] = folded.states.try_emplace(name, nullptr);
            // Nothing may leave while the states lock is held: a projector that throws skips
            // this record alone, and the others and the later records are still folded.
            try {
                projector->apply(it->second, record);
            } catch (const std::exception& e) {
                log_projector_failure(session, name, record.seq, e.what());
            } catch (...) {
                log_projector_failure(session, name, record.seq, "unknown exception");
            }
            seen = record.seq;
        }
    }
    folded.cursor = records.back().seq;
}

std::uint64_t cursor(const Projections& projections, const std::string& session_id) {
    auto sessions = ProjectionsAccess::sessions(projections).read();
    auto it = sessions->find(session_id);
    return it == sessions->end() ? 0 : it->second->cursor;
}

std::optional<nlohmann::ordered_json> state(const Projections& projections, const std::string& session_id,
                                    const std::string& name) {
    auto sessions = ProjectionsAccess::sessions(projections).read();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return std::nullopt;
    auto found = it->second->states.find(name);
    if (found == it->second->states.end()) return std::nullopt;
    return found->second;
}

}  // namespace projections

}  // namespace quorvel::harness
