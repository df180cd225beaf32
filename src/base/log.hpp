// Logging facade: levels, a target per record, key=value fields; filtered records cost one check.
#pragma once

#include <atomic>
#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::log {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for off).
std::string_view level_name(Level level);

class Filter;

// A key and its rendered value: text is written quoted and escaped, numbers and booleans bare.
struct Field {
    Field(std::string_view k, std::string_view v) : key(k), value(quote(v)) {}
    Field(std::string_view k, const char* v) : Field(k, std::string_view(v)) {}
    Field(std::string_view k, const std::string& v) : Field(k, std::string_view(v)) {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
    Field(std::string_view k, double v);

    static std::string quote(std::string_view text);

    std::string_view key;
    std::string value;
};

namespace detail {
// The most verbose level any target may log at; off while no destination is installed.
inline std::atomic<int> max_level{0};
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed) &&
           detail::enabled_slow(level, target);
}

// Writes one record when the destination's filter lets it through.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
// The same with fields gathered at run time, as many as there are.
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// Installs the process-wide destination: records passing `filter` go, one line each, to `fd`
// (taken over). When a destination is already installed, closes `fd` and returns false.
bool install(const Filter& filter, int fd);
// Removes the destination and closes its file; for the end of the process and for tests.
void shutdown();

}  // namespace quorvel::log

// QV_INFO("quorvel", "running quorvel build", {"process_id", pid}): the message and the fields are
// only evaluated when the record passes the filter.
#define QV_LOG(level, target, message, ...)                                            \
    do {                                                                               \
        if (::quorvel::log::enabled(level, target))                                    \
            ::quorvel::log::write(level, target, message, {__VA_ARGS__});              \
    } while (0)
#define QV_ERROR(target, ...) QV_LOG(::quorvel::log::Level::error, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG(::quorvel::log::Level::warn, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG(::quorvel::log::Level::info, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG(::quorvel::log::Level::debug, target, __VA_ARGS__)
#define QV_TRACE(target, ...) QV_LOG(::quorvel::log::Level::trace, target, __VA_ARGS__)
