// Log filter parsing and matching.
#include "base/log_filter.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::log {
namespace {

// Turns a filter text into directives and decides from them which level a target may log at.
// Filter::parse splits the text at commas, and checks targets with valid_target and levels with
// parse_level. level_for then picks the longest directive that covers a target, while max_level
// gives the bound that install() publishes for the cheap first check. filter_from_env falls back
// to the built-in filter when the variable gives no usable one.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

Error malformed(std::string_view directive, std::string_view why) {
    return Error(ErrorKind::invalid_data,
                 "invalid log filter directive " + Field::quote(directive) + ": " + std::string(why));
}

}  // namespace

Result<Level> parse_level(std::string_view text) {
    std::string lower(text);
    // Lowers ASCII letters only, so the result does not depend on the locale.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "off") return Level::off;
    if (lower == "error") return Level::error;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "info") return Level::info;
    if (lower == "debug") return Level::debug;
    if (lower == "trace") return Level::trace;
    return Error(ErrorKind::invalid_data, "unknown log level " + Field::quote(text));
}

Filter::Filter(Level fallback, std::vector<Directive> directives)
    : fallback_(fallback), directives_(std::move(directives)) {}

Result<Filter> Filter::parse(std::string_view spec) {
    Level fallback = Level::info;
    std::vector<Directive> directives;
    std::size_t start = 0;
    // In `warn,net::tls=debug` (19 characters) the first pass takes `warn` and sets start to 5;
    // the second finds no comma, uses 19 as the end and sets start to 20, which ends the loop.
    // Empty pieces, as from a trailing comma, are skipped.
    while (start <= spec.size()) {
        auto comma = spec.find(',', start);
        if (comma == std::string_view::npos) comma = spec.size();
        const std::string_view directive = text::trim_ascii(spec.substr(start, comma - start));
        start = comma + 1;
        if (directive.empty()) continue;

        // Splits at the first `=`; a second one ends up in the level text and is refused there.
        const auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(directive);
            if (!level) return malformed(directive, "expected a level or target=level");
            fallback = *level;
            continue;
        }
        const std::string_view target = text::trim_ascii(directive.substr(0, eq));
        if (!valid_target(target)) return malformed(directive, "invalid target");
        auto level = parse_level(text::trim_ascii(directive.substr(eq + 1)));
        if (!level) return malformed(directive, level.error().message());
        // Keeps each target at most once, so level_for never has to choose between two directives
        // for the same target in a parsed filter.
        std::erase_if(directives, [&](const Directive& d) { return d.target == target; });
        directives.push_back({std::string(target), *level});
    }
    return Filter(fallback, std::move(directives));
}

Filter Filter::builtin_default() {
    std::vector<Directive> directives;
    for (auto target : kNetworkTargets) directives.push_back({std::string(target), Level::warn});
    return Filter(Level::info, std::move(directives));
}

namespace {

// `net::http` covers `net::http` and `net::http::util`, never `net::http2` or `net::http_client`.
bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    std::string_view rest = target.substr(directive.size());
    // The last case is for a directive that itself ends in `::`: `net::` covers `net::http`,
    // although the rest, `http`, has no leading colons.
    return rest.empty() || rest.starts_with("::") || directive.ends_with("::");
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // Length decides, not position: with `net::http=warn` and `net::http::util=debug`, the
        // target `net::http::util::x` logs at debug in either order.
        if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
    }
    return best ? best->level : fallback_;
}

// Must not be lower than any level that level_for can return, or enabled() would drop records the
// filter allows. Too high a value would only cost the slower check.
Level Filter::max_level() const {
    Level most = fallback_;
    for (const auto& d : directives_) most = std::max(most, d.level);
    return most;
}

Filter filter_from_env(const EnvSnapshot& env) {
    const auto value = env.get(kFilterVariable);
    // Falls back without reporting anything. A text that does parse replaces the built-in filter
    // entirely, including its quieter networking targets.
    if (!value || !utf8::is_valid(*value)) return Filter::builtin_default();
    auto parsed = Filter::parse(*value);
    return parsed ? std::move(parsed).value() : Filter::builtin_default();
}

}  // namespace quorvel::log
