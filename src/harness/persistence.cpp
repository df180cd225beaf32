// The session-persistence service's defaults.
#include "harness/persistence.hpp"

namespace quorvel::plexus {

namespace ks = kernel::session;

// Supplies the answers of a store that overrides only part of the service: no header, an empty
// listing, a `create` that succeeds without effect and an `append` that fails. `summary` and
// `list_children` are built on the other virtual calls, so a store that overrides those gets both
// without further work.
async::Task<Result<std::optional<ks::SessionHeader>>> SessionPersistence::read_header(std::string) {
    co_return std::optional<ks::SessionHeader>();
}

async::Task<Result<std::vector<std::string>>> SessionPersistence::list_sessions() {
    co_return std::vector<std::string>();
}

async::Task<Result<void>> SessionPersistence::create(ks::SessionHeader) { co_return ok(); }

async::Task<Result<void>> SessionPersistence::append(std::string session_id, std::vector<harness::LogRecord>) {
    co_return Error(ErrorKind::other, "this session store does not take appends (session " + session_id + ")");
}

async::Task<Result<std::optional<SessionLogSummary>>> SessionPersistence::summary(std::string session_id) {
    auto header = co_await read_header(session_id);
    // A failure of either read ends the summary with that error instead of passing for an absent
    // session.
    if (!header) co_return std::move(header).error();
    auto records = co_await load_records(session_id);
    if (!records) co_return std::move(records).error();
    if (!*header && records->empty()) co_return std::optional<SessionLogSummary>();
    co_return std::optional<SessionLogSummary>(persistence::summarise(std::move(*header), *records));
}

async::Task<Result<std::vector<ks::SessionHeader>>> SessionPersistence::list_children(std::string parent) {
    auto ids = co_await list_sessions();
    if (!ids) co_return std::move(ids).error();
    std::vector<ks::SessionHeader> children;
    for (std::string& id : *ids) {
        auto header = co_await read_header(std::move(id));
        if (header && *header && (*header)->parent == parent) children.push_back(std::move(**header));
    }
    co_return children;
}

std::optional<std::string> SessionPersistence::log_location(const std::string&) const { return std::nullopt; }

namespace persistence {

SessionLogSummary summarise(std::optional<ks::SessionHeader> header, const std::vector<harness::LogRecord>& records) {
    SessionLogSummary summary;
    const std::uint64_t inherited = header ? header->inherited : 0;
    // Walks back from the newest record and stops at the inherited ones, so a fork does not take
    // over its parent's title. With 5 records, 3 of them inherited, it visits indexes 4 and 3. The
    // test against 0 comes before any access, so an empty log is never indexed.
    for (std::size_t i = records.size(); i-- > 0 && i >= inherited;) {
        if (const auto* titled = std::get_if<ks::ev::Titled>(&records[i].event)) {
            summary.title = titled->title;
            break;
        }
    }
    for (const harness::LogRecord& record : records)
        if (std::holds_alternative<ks::ev::TurnStart>(record.event)) ++summary.turns;
    summary.events = records.size();
    // Moved only now, after `inherited` has been read from it.
    summary.header = std::move(header);
    return summary;
}

}  // namespace persistence

}  // namespace quorvel::plexus
