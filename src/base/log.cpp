// The process-wide log destination over spdlog.
#include "base/log.hpp"

#include "base/debug_quote.hpp"
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "base/log_filter.hpp"

namespace quorvel::log {
namespace {

// Writes each formatted line with one write(2), so that processes appending to the same file
// (opened O_APPEND) never interleave within a line.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes ownership of `fd`, which stays open for as long as the sink lives.
    explicit FdSink(int fd) : fd_(fd) {}
    ~FdSink() override { ::close(fd_); }

protected:
    // base_sink calls this with its mutex held, so threads of this process write their lines one
    // after another.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* data = line.data();
        std::size_t left = line.size();
        // Normally one pass. A short write is continued from where it stopped, and an interrupted
        // one is repeated.
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a log that cannot be written is dropped, never fatal
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void flush_() override {}

private:
    int fd_;
};

// Filter and logger are published together as one constant object, so a reader never pairs the
// filter of one destination with the logger of another.
struct Destination {
    Filter filter;
    std::shared_ptr<spdlog::logger> logger;
};

// Guards the pointer g_destination, not the object behind it, which does not change once
// installed.
std::mutex g_mutex;
std::shared_ptr<const Destination> g_destination;

// Returns a shared copy, so a record being written keeps its logger and descriptor alive even if
// shutdown() runs meanwhile.
std::shared_ptr<const Destination> destination() {
    std::lock_guard lock(g_mutex);
    return g_destination;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    case Level::off: break;
    }
    return spdlog::level::off;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
    }
    return "OFF";
}

// Finite numbers use the shortest text that reads back as the same double, whatever the locale:
// 0.1 gives `0.1`. Non-finite ones are handled first to fix their spelling.
Field::Field(std::string_view k, double v) : key(k) {
    if (!std::isfinite(v)) {
        value = std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
        return;
    }
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    value.assign(buffer, end);
}

std::string Field::quote(std::string_view text) { return debug_quoted(text); }

namespace detail {
// Reached from enabled() only after the lock-free max_level check has passed, since this one takes
// the mutex and matches the target.
bool enabled_slow(Level level, std::string_view target) {
    const auto dest = destination();
    return dest && dest->filter.enabled(level, target);
}
}  // namespace detail

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    const auto dest = destination();
    // Checked again here because write() can be called without the macros, and the destination may
    // have gone since enabled() answered.
    if (!dest || !dest->filter.enabled(level, target)) return;
    // "  INFO quorvel: message key=value": the level right-aligned in five columns.
    std::string line;
    const std::string_view name = level_name(level);
    // INFO gets one space and ERROR none. The min keeps the unsigned subtraction from wrapping
    // should a name be longer than five.
    line.append(5 - std::min<std::size_t>(5, name.size()), ' ');
    line += name;
    line += ' ';
    line += target;
    line += ": ";
    // A record is one line: line breaks inside the message are escaped.
    for (const char c : message) {
        if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else line += c;
    }
    for (const Field& field : fields) {
        line += ' ';
        line += field.key;
        line += '=';
        line += field.value;
    }
    // Passed as a finished string, not as a format string, so braces in a message or field come
    // out unchanged.
    dest->logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

bool install(const Filter& filter, int fd) {
    std::lock_guard lock(g_mutex);
    // `fd` is closed on refusal too, so the caller gives it up whatever the result.
    if (g_destination) {
        ::close(fd);
        return false;
    }
    auto sink = std::make_shared<FdSink>(fd);
    // The pattern adds only the time, as the level is already part of the line. The literal Z is
    // right only together with the utc time type.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                                    spdlog::pattern_time_type::utc));
    auto logger = std::make_shared<spdlog::logger>("quorvel", std::move(sink));
    // An spdlog logger starts at info and would drop debug and trace records that the filter had
    // let through.
    logger->set_level(spdlog::level::trace);
    g_destination = std::make_shared<const Destination>(Destination{filter, std::move(logger)});
    // Stored after the destination is in place. Relaxed order is enough: a thread that still reads
    // 0 skips its record, and one that reads the new value gets the destination through the mutex.
    detail::max_level.store(static_cast<int>(filter.max_level()), std::memory_order_relaxed);
    return true;
}

void shutdown() {
    std::shared_ptr<const Destination> old;
    {
        std::lock_guard lock(g_mutex);
        detail::max_level.store(0, std::memory_order_relaxed);
        // `old` is declared outside the locked block, so the last reference, and with it the close
        // of the file, is normally dropped after the mutex is released.
        old = std::move(g_destination);
    }
}

}  // namespace quorvel::log
