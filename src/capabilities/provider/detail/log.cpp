// Writes provider log records through the logging facade and hands them to a test observer.
#include "capabilities/provider/detail/log.hpp"

#include <mutex>
#include <utility>

#include "base/log.hpp"

namespace quorvel::capabilities::provider::detail {
namespace {

// Sends each record to the logging facade if its level is enabled, then to the observer if one is
// set. The mutex guards the global observer, which is copied or swapped only under it.
std::mutex g_observer_mutex;
LogObserver g_observer;

log::Level level_of(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return log::Level::debug;
    case LogLevel::info: return log::Level::info;
    case LogLevel::warn: return log::Level::warn;
    }
    return log::Level::info;
}

template <std::size_t... I>
void write_fields(log::Level level, const LogRecord& r, const std::vector<log::Field>& f, std::index_sequence<I...>) {
    log::write(level, r.target, r.message, {f[I]...});
}

template <std::size_t N>
void write_up_to(log::Level level, const LogRecord& r, const std::vector<log::Field>& f) {
    if constexpr (N > 0) {
        // The facade takes a braced list whose length is fixed at compile time, so this steps down
        // from 12 until N fits. Three fields recurse to N = 3; beyond twelve, the first twelve are
        // written.
        if (f.size() < N) return write_up_to<N - 1>(level, r, f);
    }
    write_fields(level, r, f, std::make_index_sequence<N>{});
}

}  // namespace

void log_record(LogRecord record) {
    const log::Level level = level_of(record.level);
    if (log::enabled(level, record.target)) {
        std::vector<log::Field> fields;
        for (const auto& [k, v] : record.fields) fields.emplace_back(k, v);
        write_up_to<12>(level, record, fields);
    }
    // The copy lets the observer run outside the lock, so it may itself log or replace the
    // observer without deadlocking.
    LogObserver observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    if (observer) observer(record);
}

LogObserver set_log_observer(LogObserver observer) {
    std::lock_guard lock(g_observer_mutex);
    std::swap(observer, g_observer);
    return observer;
}

}  // namespace quorvel::capabilities::provider::detail
