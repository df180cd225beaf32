// The built-in session projections and the row that registers them.
#include "harness/plugins/session_projection_row.hpp"

#include <nlohmann/json.hpp>

#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "kernel/stop_reason.hpp"
#include "plexus/service.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::session_projection {

namespace session_projection_detail {

using Json = nlohmann::ordered_json;
namespace pev = kernel::session::ev;

// Whether a JSON value is a whole number that is not negative, however it was made.
bool is_unsigned(const Json& value) {
    // The JSON library stores a plain `int` such as the starting `0` as signed, so the first test
    // alone would reject it. The second accepts it, while -1 and 1.5 are both refused.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The old value plus `add` when the old one is an unsigned integer; `add` alone otherwise.
void add_to(Json& slot, std::uint64_t add) { slot = is_unsigned(slot) ? slot.get<std::uint64_t>() + add : add; }

// Holds no fields: the running sums live entirely in the `state` passed in, so folding can
// continue from any state saved earlier.
class TokenTotals final : public Projector {
public:
    std::string name() const override { return "tokenTotals"; }
    void apply(Json& state, const LogRecord& record) override {
        // Runs before the event is examined, so the first record of any kind turns a null state
        // into three zeros. A state that is not an object is replaced, not repaired.
        if (!state.is_object()) state = Json{{"prompt", 0}, {"completion", 0}, {"cached", 0}};
        const auto* usage = std::get_if<pev::Usage>(&record.event);
        if (!usage) return;
        // With 100 stored and 20 reported, the slot becomes 120. A missing key is inserted as null
        // by `[]` and so starts at 20.
        add_to(state["prompt"], usage->usage.prompt);
        add_to(state["completion"], usage->usage.completion);
        add_to(state["cached"], usage->usage.cached);
    }
};

// Keeps one object per started turn in `turns`; later headers and ends change only the newest one.
class TurnBoundary final : public Projector {
public:
    std::string name() const override { return "turnBoundary"; }
    void apply(Json& state, const LogRecord& record) override {
        if (!state.is_object()) state = Json{{"turns", Json::array()}};
        Json& turns = state["turns"];
        // An object whose `turns` is missing or of another type is not rebuilt, and no turns are
        // recorded in it.
        if (!turns.is_array()) return;
        if (const auto* start = std::get_if<pev::TurnStart>(&record.event)) {
            // Appended even when the previous turn never ended; that one keeps its null `stop`,
            // which marks it as unfinished.
            turns.push_back(Json{{"turn", start->turn}, {"rounds", 0}, {"stop", nullptr}});
            return;
        }
        const bool header = std::holds_alternative<pev::RequestHeader>(record.event);
        const auto* end = std::get_if<pev::TurnEnd>(&record.event);
        // A header or end that comes before any turn start has no record to change and is dropped.
        // The emptiness test must come before `back()`, which is undefined on an empty array.
        if ((!header && !end) || turns.empty() || !turns.back().is_object()) return;
        Json& last = turns.back();
        if (header) {
            Json& rounds = last["rounds"];
            // Each request header counts as one round: 0 becomes 1, then 2. An unusable count
            // restarts at 1.
            rounds = is_unsigned(rounds) ? rounds.get<std::uint64_t>() + 1 : 1;
        } else {
            // The stop goes to the newest record without comparing turns, so the fold relies on
            // records arriving in log order.
            last["stop"] = std::string(kernel::stop_reason_name(end->stop));
        }
    }
};

// Both projectors are registered before the registry is published, so whoever looks the service up
// finds them already there.
plexus::Async<Result<void>> mount(plexus::Context ctx) {
    auto registry = std::make_shared<Projections>();
    projections::register_projector(*registry, turn_boundary());
    projections::register_projector(*registry, token_totals());
    auto filled = plexus::service::fill<seams::SessionProjections>(ctx, std::move(registry));
    if (!filled) co_return std::move(filled).error();
    co_return ok();
}

}  // namespace session_projection_detail

std::shared_ptr<Projector> turn_boundary() { return std::make_shared<session_projection_detail::TurnBoundary>(); }
std::shared_ptr<Projector> token_totals() { return std::make_shared<session_projection_detail::TokenTotals>(); }

std::shared_ptr<plexus::Plugin> plugin() {
    return policy::make_row({"session-projection", "incremental folds over the log, read by key", {}, {},
                             {"session-projections"}},
                            [](plexus::Context ctx, const plexus::RowConfig&) {
                                return session_projection_detail::mount(std::move(ctx));
                            });
}

}  // namespace quorvel::harness::session_projection

#pragma GCC diagnostic pop
