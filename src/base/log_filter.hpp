// Log filter: comma-separated directives, each a bare level or target=level.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/result.hpp"

namespace quorvel::log {

// spdlog's standard variable for level directives.
inline constexpr std::string_view kFilterVariable = "SPDLOG_LEVEL";

// Targets of the HTTP protocol layer, its utilities, HTTP/2, TLS, the HTTP client, the HTTP
// middleware and the socket layer; quiet (warn) by default.
inline constexpr std::array<std::string_view, 7> kNetworkTargets = {
    "net::http", "net::http::util", "net::http2", "net::tls", "net::http_client", "net::http_middleware",
    "net::socket"};

struct Directive {
    std::string target;
    Level level;
    bool operator==(const Directive&) const = default;
};

class Filter {
public:
    // Everything at `fallback` except the targets the directives name.
    explicit Filter(Level fallback = Level::info, std::vector<Directive> directives = {});

    // Refuses unknown levels, empty or malformed targets. A later directive for the same target
    // (or a later bare level) replaces an earlier one; a spec without directives logs info.
    static Result<Filter> parse(std::string_view spec);
    // info, with warn for the networking targets.
    static Filter builtin_default();

    // The directive with the longest target that equals `target` or a leading run of its `::`
    // segments decides; else the fallback.
    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const {
        return level != Level::off && level <= level_for(target);
    }
    Level max_level() const;

    Level fallback() const { return fallback_; }
    const std::vector<Directive>& directives() const { return directives_; }

private:
    Level fallback_;
    std::vector<Directive> directives_;
};

// Level names as directives spell them, any case: off, error, warn (warning), info, debug, trace.
Result<Level> parse_level(std::string_view text);

// The variable's filter when it is set, valid UTF-8 and parses; the built-in default otherwise.
Filter filter_from_env(const EnvSnapshot& env);

}  // namespace quorvel::log
