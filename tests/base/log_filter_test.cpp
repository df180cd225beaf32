// Tests for the log filter directives.
#include "base/log_filter.hpp"

#include <gtest/gtest.h>

namespace quorvel::log {
namespace {

// Turns directive text, or an environment snapshot, into a Filter and then asks it for the level
// of named targets. One table fixes how competing directives are settled, a second fixes the exact
// wording of each refusal, and the last two tests cover the built-in default and the cases where
// an environment value falls back to it. Each case builds its own Filter and no log destination is
// installed, so the tests share no state and need no order.
TEST(LogFilter, MostSpecificTargetSegmentsWin) {
    struct Case {
        std::string_view spec;
        std::string_view target;
        Level expected;
    };
    // A target matches on whole `::` segments: "net::http=debug" covers "net::http::util" but not
    // "net::httpx::conn". When two directives match, the longer target wins in either order, so
    // "quorvel::mcp=error" beats "quorvel=debug" for "quorvel::mcp".
    const Case cases[] = {
        {"debug", "anything", Level::debug},
        {"quorvel=trace", "other", Level::info},  // no bare level: the default stays info
        {"warn,quorvel=debug", "quorvel", Level::debug},
        {"warn,quorvel=debug", "quorvel::startup", Level::debug},
        {"warn,quorvel=debug", "quorvel_daemon", Level::warn},  // whole segments only
        {"info,net::http=debug", "net::http", Level::debug},
        {"info,net::http=debug", "net::http::util", Level::debug},
        {"info,net::http=debug", "net::http2", Level::info},
        {"info,net::http=debug", "net::http_client", Level::info},
        {"info,net::http=debug", "net::httpx::conn", Level::info},
        {"info,net::http=debug,net::http2=trace", "net::http2::frame", Level::trace},
        {"warn,quorvel=debug", "other", Level::warn},
        {"quorvel=debug,quorvel::mcp=error", "quorvel::mcp::client", Level::error},
        {"quorvel::mcp=error,quorvel=debug", "quorvel::mcp", Level::error},
        {"quorvel::mcp=error,quorvel=debug", "quorvel::webui", Level::debug},
        {"quorvel=debug,quorvel=warn", "quorvel", Level::warn},  // later directive replaces
        {"info,trace", "x", Level::trace},
        {" off , quorvel = INFO ", "quorvel", Level::info},
        {" off , quorvel = INFO ", "other", Level::off},
        {"Warning", "x", Level::warn},
        {"", "x", Level::info},
        {" , ,", "x", Level::info},
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.spec);
        ASSERT_TRUE(filter) << c.spec << ": " << filter.error().to_string();
        EXPECT_EQ(filter->level_for(c.target), c.expected) << c.spec << " / " << c.target;
    }
}

TEST(LogFilter, RefusesMalformedDirectives) {
    // A directive is split at its first equals sign, so "a=b=info" has target "a" and the unknown
    // level "b=info". The message quotes only the failing directive, not the whole spec.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"verbose", "invalid log filter directive \"verbose\": expected a level or target=level"},
        {"quorvel", "invalid log filter directive \"quorvel\": expected a level or target=level"},
        {"=info", "invalid log filter directive \"=info\": invalid target"},
        {"quorvel=", "invalid log filter directive \"quorvel=\": unknown log level \"\""},
        {"quorvel=loud", "invalid log filter directive \"quorvel=loud\": unknown log level \"loud\""},
        {"a=b=info", "invalid log filter directive \"a=b=info\": unknown log level \"b=info\""},
        {"info,quorvel[span]=debug", "invalid log filter directive \"quorvel[span]=debug\": invalid target"},
        {"my target=info", "invalid log filter directive \"my target=info\": invalid target"},
    };
    for (const auto& [spec, message] : cases) {
        auto filter = Filter::parse(spec);
        // One bad directive refuses the whole spec; the valid "info" in front of
        // "quorvel[span]=debug" does not rescue it.
        ASSERT_FALSE(filter) << spec;
        EXPECT_EQ(filter.error().to_string(), message);
    }
}

TEST(LogFilter, BuiltInDefaultQuietsNetworking) {
    const Filter filter = Filter::builtin_default();
    EXPECT_EQ(filter.level_for("quorvel"), Level::info);
    for (auto target : kNetworkTargets) {
        EXPECT_EQ(filter.level_for(target), Level::warn) << target;
        EXPECT_FALSE(filter.enabled(Level::info, std::string(target) + "::conn"));
        // The threshold is inclusive: a record exactly at warn passes a warn filter.
        EXPECT_TRUE(filter.enabled(Level::warn, target));
    }
    EXPECT_EQ(filter.max_level(), Level::info);
    EXPECT_FALSE(filter.enabled(Level::debug, "quorvel"));
    // A plain comparison would let a record at `off` through a filter set to `off`, because the
    // two are equal; it must still be refused.
    EXPECT_FALSE(Filter(Level::off).enabled(Level::off, "x"));
}

TEST(LogFilter, TakesTheVariableOnlyWhenItParses) {
    // The variables come from a map, so the real process environment is neither read nor changed.
    const auto from = [](EnvSnapshot::Map vars) { return filter_from_env(EnvSnapshot::from_map(std::move(vars))); };
    const Filter builtin = Filter::builtin_default();
    // Comparing the fallback and the directive list, not a few looked-up levels, also catches a
    // spec that was applied in part.
    const auto same_as_builtin = [&](const Filter& f) {
        return f.fallback() == builtin.fallback() && f.directives() == builtin.directives();
    };
    EXPECT_TRUE(same_as_builtin(from({})));
    // The leading "debug" is valid, yet the bad second directive discards it too.
    EXPECT_TRUE(same_as_builtin(from({{"SPDLOG_LEVEL", "debug,=oops"}})));
    EXPECT_TRUE(same_as_builtin(from({{"SPDLOG_LEVEL", "debug,quorvel=tr\xFF"}})));
    const Filter debug = from({{"SPDLOG_LEVEL", "debug,net::tls=error"}});
    EXPECT_EQ(debug.level_for("quorvel"), Level::debug);
    EXPECT_EQ(debug.level_for("net::tls"), Level::error);
    EXPECT_EQ(debug.level_for("net::socket"), Level::debug);
    // Set but empty: no directives, so everything at info, networking included.
    EXPECT_EQ(from({{"SPDLOG_LEVEL", ""}}).level_for("net::socket"), Level::info);
}

}  // namespace
}  // namespace quorvel::log
