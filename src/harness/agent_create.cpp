// Creating, resuming and removing agents.
#include <unistd.h>

#include <atomic>

#include "harness/agent.hpp"
#include "capabilities/world/fs_seam.hpp"
#include "capabilities/world/local_world.hpp"
#include "harness/detail/agent_access.hpp"
#include "harness/persistence.hpp"
#include "harness/seams.hpp"
#include "harness/session_defaults.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"
#include "plexus/realm.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness {

namespace ev = kernel::session::ev;

namespace agent {

namespace {

// Creates agents in a child realm of their creator and takes them down again. `create` first
// settles the session's records, either seeds numbered to follow a stored log or the stored log
// itself on resume. It then fills the realm's services, collecting a ledger ticket for each,
// registers the agent under a new id and announces it. The tickets pass to the agent just before
// registration: until then a failure withdraws them directly, afterwards `remove` does. This
// counter keeps session ids made in the same millisecond apart.
std::atomic<std::uint64_t> g_session_counter{0};

// Moves every seq S >= first (and every reference to one) by `shift`.
void renumber(std::vector<LogRecord>& seeds, std::uint64_t first, std::uint64_t shift) {
    auto move = [&](std::uint64_t& seq) {
        // References to seqs below `first` point outside the moved records and stay as they are.
        if (seq >= first) seq += shift;
    };
    for (LogRecord& record : seeds) {
        move(record.seq);
        std::visit(
            [&](auto& event) {
                using T = std::decay_t<decltype(event)>;
                if constexpr (std::is_same_v<T, ev::Compacted>) {
                    move(event.through);
                    // A zero `from` stays zero, even when the first seq moved is itself 0.
                    if (event.from != 0) move(event.from);
                } else if constexpr (std::is_same_v<T, ev::ToolResultsStubbed>) {
                    move(event.through);
                } else if constexpr (std::is_same_v<T, ev::MessagesRewritten>) {
                    for (auto& text : event.texts) move(text.seq);
                } else if constexpr (std::is_same_v<T, ev::ContextRetention>) {
                    move(event.source);
                }
            },
            record.event);
    }
}

void withdraw_all(std::vector<plexus::LedgerTicket>& tickets) {
    // Last in, first out, so whatever was set up on top of an earlier service goes before that
    // service does.
    for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) plexus::fiber::withdraw_now(*it);
    tickets.clear();
}

}  // namespace

Result<std::shared_ptr<plexus::World>> local_world(const std::filesystem::path& root) {
    return std::make_shared<plexus::World>(std::make_shared<capabilities::world::LocalWorld>(root));
}

// Joins milliseconds, process id and counter, as in "5000-42-0". The process id separates
// processes that share a millisecond; relaxed ordering suffices because only the uniqueness of the
// count matters.
std::string new_session_id() {
    std::uint64_t ms = unix_ms(quorvel::system_clock());
    std::uint64_t n = g_session_counter.fetch_add(1, std::memory_order_relaxed);
    return std::to_string(ms) + "-" + std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" + std::to_string(n);
}

AgentSpec spec_from_session_defaults(const plexus::Context& ctx) {
    AgentSpec spec;
    spec.persist = true;
    auto defaults = service::lookup_session_defaults(ctx.core(), ctx.realm());
    if (!defaults) return spec;
    std::uint64_t seq = 0;
    // Seeds are numbered from 1, so three events get seqs 1, 2 and 3.
    for (const SessionEvent& event : defaults->seeds) spec.seeds.push_back(LogRecord{event, ++seq, 0});
    spec.session_id = defaults->id;
    spec.resume = defaults->resume;
    return spec;
}

async::Task<Result<AgentRef>> create(AgentSpec spec, std::shared_ptr<AgentRegistry> registry,
                                        plexus::Context creator, WorldFactory make_world) {
    plexus::Context ctx = plexus::realm::create_child(creator);
    plexus::PlexusCore& core = creator.core();
    std::vector<plexus::LedgerTicket> tickets;
    // For exits before the agent owns the tickets: it withdraws those gathered so far and passes
    // the error on.
    auto fail = [&](Error error) -> Result<AgentRef> {
        withdraw_all(tickets);
        return error;
    };

    SessionMetadata metadata;
    metadata.session_id = spec.session_id ? *spec.session_id : new_session_id();
    metadata.created_at = unix_ms(quorvel::system_clock());
    metadata.inherited = spec.parent_session_id ? spec.inherited : 0;
    if (spec.working_dir) metadata.working_dir = spec.working_dir->string();
    std::uint64_t agent_inherited = spec.inherited;

    auto persistence = service::lookup_session_persistence(core, creator.realm());
    std::vector<LogRecord> records = std::move(spec.seeds);

    // Seeds for a parentless persistent agent may meet a log already stored under the same id, so
    // they are moved behind it. Seeds of an agent with a parent keep their numbers.
    if (!records.empty() && !spec.parent_session_id && spec.persist && persistence) {
        auto stored = co_await persistence->load_records(metadata.session_id);
        if (!stored) {
            // Keeping the seeds unshifted would write seqs that collide with the stored log.
            if (stored.error().kind() != ErrorKind::not_found)
                co_return fail(Error(stored.error()).context("loading the stored log of " + metadata.session_id));
        } else if (!stored->empty()) {
            std::uint64_t last = 0;
            for (const LogRecord& r : *stored) last = std::max(last, r.seq);
            std::uint64_t first = records.front().seq;
            // With a stored log ending at 10 and seeds 1 and 2, the shift is 10 and they become 11
            // and 12. Seeds that already start at 11 or later are left alone. The first seed is
            // taken to have the lowest seq.
            if (last + 1 > first) renumber(records, first, last + 1 - first);
        }
    } else if (spec.resume && records.empty()) {
        if (!persistence) co_return fail(Error(ErrorKind::not_found, "resume: no `session-persistence` is mounted"));
        auto meta = co_await persistence->load_meta(metadata.session_id);
        if (!meta) co_return fail(meta.error());
        // Absent metadata is not a failure; the resume goes on with the stored records alone.
        if (*meta) metadata.loaded = *meta;
        auto stored = co_await persistence->load_records(metadata.session_id);
        if (!stored) co_return fail(stored.error());
        records = std::move(*stored);
        // On resume all the loaded records count as inherited, whatever the spec said.
        agent_inherited = records.size();
    }

    auto session = std::make_shared<Session>(std::move(metadata), system_session_clock());
    // Done before the session is offered as a service, so whoever finds it there sees its history
    // in place.
    if (!records.empty()) session::restore(*session, std::move(records));

    auto filled = plexus::service::fill<seams::Sessions>(ctx, session);
    if (!filled) co_return fail(filled.error());
    tickets.push_back(*filled);

    if (spec.working_dir) {
        Result<std::shared_ptr<plexus::World>> world =
            make_world ? make_world(*spec.working_dir) : local_world(*spec.working_dir);
        if (!world) co_return fail(world.error());
        auto fs = plexus::service::fill<plexus::seams::Fs>(ctx, std::move(*world));
        if (!fs) co_return fail(fs.error());
        tickets.push_back(*fs);
    }

    if (spec.init) {
        // The hook runs with the session and any `fs` service already filled. A hook that fails
        // returns no tickets, so it has to undo its own partial work.
        auto hooked = spec.init(ctx);
        if (!hooked) co_return fail(hooked.error());
        for (auto& ticket : *hooked) tickets.push_back(std::move(ticket));
    }

    // `fetch_add` returns the old value, so a new registry's first id is 1.
    std::uint64_t id = registry->next_id.fetch_add(1, std::memory_order_acq_rel) + 1;
    auto agent = std::make_shared<Agent>(ctx, session, id, spec.parent_session_id, agent_inherited, spec.persist);
    *AgentAccess::world(*agent).lock() = std::move(tickets);
    tickets.clear();
    // Registered before the event, so an `AgentCreated` handler can look the id up, and after the
    // tickets are stored, so a `remove` from there finds them.
    registry->agents.write()->emplace(id, agent);

    // Sent to the creator's realm, not to the new child realm.
    plexus::event::emit(core.bus, creator.realm(), AgentCreated{id});

    std::optional<Error> refused = std::move(*AgentAccess::creation_error(*agent).lock());
    if (!refused) co_return agent;
    remove(*registry, id);
    co_return *refused;
}

AgentRef remove(AgentRegistry& registry, std::uint64_t id) {
    AgentRef agent;
    {
        // The entry is erased in this scope and the services are withdrawn after it, so code run
        // by a withdrawal can use the registry. An unknown or already removed id gives null.
        auto agents = registry.agents.write();
        auto it = agents->find(id);
        if (it == agents->end()) return nullptr;
        agent = std::move(it->second);
        agents->erase(it);
    }
    std::vector<plexus::LedgerTicket> world = std::move(*AgentAccess::world(*agent).lock());
    withdraw_all(world);
    plexus::event::emit(agent->context(), AgentWorldChanged{note(*agent)});
    return agent;
}

}  // namespace agent

}  // namespace quorvel::harness
