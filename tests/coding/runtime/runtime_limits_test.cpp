// Runtime limits: every environment variable unset, valid and unusable, and the tool-loop pair.
#include "coding/runtime/runtime_limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/env_of.hpp"

namespace quorvel::coding::runtime {
namespace {

using test_support::env_of;
using std::chrono::seconds;

// Turns a map of environment variables into a resolved runtime configuration, which the tests
// below compare with tables. Settings enter resolve_runtime_limits by move and come back inside
// the configuration, next to the time-outs, goal caps and tool-loop thresholds read from the
// environment. An unusable value falls back to a default and raises no error. The map is built
// afresh for each call, so no test depends on the variables of the process that runs it.
RuntimeConfig limits_of(EnvSnapshot::Map vars, bool allow_bypass = false) {
    RuntimeSettings settings;
    settings.allow_bypass = allow_bypass;
    return resolve_runtime_limits(std::move(settings), env_of(std::move(vars)));
}

TEST(RuntimeLimits, StreamAndFirstTokenTimeouts) {
    struct Case {
        EnvSnapshot::Map env;
        std::int64_t stream;
        std::int64_t first_token;
    };
    // Without a value of its own, the first-token time-out is the larger of 600 and the stream
    // time-out: 120 leaves it at 600, 900 lifts it to 900. An explicit value wins even when it is
    // shorter, as with 900 and 30. Surrounding blanks are accepted, while zero, signs, trailing
    // letters and numbers beyond 64 bits count as unset.
    const Case cases[] = {
        {{}, 300, 600},
        {{{"QUORVEL_STREAM_TIMEOUT_SECS", "0"}}, 300, 600},
        {{{"QUORVEL_STREAM_TIMEOUT_SECS", "120"}}, 120, 600},
        {{{"QUORVEL_STREAM_TIMEOUT_SECS", " 900\t"}}, 900, 900},
        {{{"QUORVEL_STREAM_TIMEOUT_SECS", "-5"}}, 300, 600},
        {{{"QUORVEL_STREAM_TIMEOUT_SECS", "12s"}}, 300, 600},
        {{{"QUORVEL_STREAM_TIMEOUT_SECS", "18446744073709551616"}}, 300, 600},
        {{{"QUORVEL_STREAM_TIMEOUT_SECS", "900"}, {"QUORVEL_FIRST_TOKEN_TIMEOUT_SECS", "30"}}, 900, 30},
        {{{"QUORVEL_FIRST_TOKEN_TIMEOUT_SECS", "0"}}, 300, 600},
        {{{"QUORVEL_FIRST_TOKEN_TIMEOUT_SECS", "+45"}}, 300, 600},
        {{{"QUORVEL_FIRST_TOKEN_TIMEOUT_SECS", "\xff"}}, 300, 600},
        // Larger than the duration type holds: saturates instead of turning negative.
        {{{"QUORVEL_STREAM_TIMEOUT_SECS", "18446744073709551615"}},
         std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max()},
    };
    for (const Case& c : cases) {
        RuntimeConfig config = limits_of(c.env);
        std::string label = c.env.empty() ? "unset" : c.env.begin()->first + "=" + c.env.begin()->second;
        EXPECT_EQ(config.stream_idle_timeout, seconds(c.stream)) << label;
        EXPECT_EQ(config.first_token_timeout, seconds(c.first_token)) << label;
    }
}

TEST(RuntimeLimits, GoalCaps) {
    struct Case {
        EnvSnapshot::Map env;
        std::uint32_t rounds;
        std::uint64_t duration;
    };
    // Unlike the time-outs, a cap of zero rounds is a valid setting and is kept, where text falls
    // back to 300. 4294967296 is one more than 32 bits can hold, so it also gives 300 and does not
    // wrap round to 0.
    const Case cases[] = {
        {{}, 300, 0},
        {{{"QUORVEL_GOAL_MAX_ROUNDS", "0"}}, 0, 0},
        {{{"QUORVEL_GOAL_MAX_ROUNDS", " 40 "}}, 40, 0},
        {{{"QUORVEL_GOAL_MAX_ROUNDS", "forty"}}, 300, 0},
        {{{"QUORVEL_GOAL_MAX_ROUNDS", "4294967296"}}, 300, 0},
        {{{"QUORVEL_GOAL_MAX_DURATION_SECS", "3600"}}, 300, 3600},
        {{{"QUORVEL_GOAL_MAX_DURATION_SECS", "0"}}, 300, 0},
        {{{"QUORVEL_GOAL_MAX_DURATION_SECS", "1h"}}, 300, 0},
    };
    for (const Case& c : cases) {
        RuntimeConfig config = limits_of(c.env);
        std::string label = c.env.empty() ? "unset" : c.env.begin()->first + "=" + c.env.begin()->second;
        EXPECT_EQ(config.goal_max_rounds, c.rounds) << label;
        EXPECT_EQ(config.goal_max_duration_secs, c.duration) << label;
    }
}

TEST(RuntimeLimits, ToolLoopThresholds) {
    struct Case {
        const char* stop;     // nullptr: unset
        const char* warning;  // nullptr: unset
        std::optional<ToolLoopThresholds> want;
    };
    // The wanted pair is written as warning, then stop. A stop of 0 switches the check off, and 1
    // or 2 falls back to 5. A warning counts only if it is at least 2 and below the stop.
    // Otherwise it becomes 3, or stop minus one when that is smaller: stop 10 with warning 10
    // gives 3, while stop 3 with warning 3 gives 2.
    const Case cases[] = {
        {nullptr, nullptr, ToolLoopThresholds{3, 5}},
        {"0", "4", std::nullopt},
        {"1", nullptr, ToolLoopThresholds{3, 5}},
        {"2", nullptr, ToolLoopThresholds{3, 5}},
        {"3", nullptr, ToolLoopThresholds{2, 3}},
        {"3", "2", ToolLoopThresholds{2, 3}},
        {"3", "3", ToolLoopThresholds{2, 3}},
        {"10", "10", ToolLoopThresholds{3, 10}},
        {"10", "1", ToolLoopThresholds{3, 10}},
        {"10", "7", ToolLoopThresholds{7, 10}},
        {"10", "seven", ToolLoopThresholds{3, 10}},
        {"often", nullptr, ToolLoopThresholds{3, 5}},
        {nullptr, "4", ToolLoopThresholds{4, 5}},
        {nullptr, "5", ToolLoopThresholds{3, 5}},
    };
    for (const Case& c : cases) {
        EnvSnapshot::Map env;
        // A null entry leaves the variable out of the map, so the row tests an unset variable and
        // not an empty one.
        if (c.stop) env["QUORVEL_TOOL_LOOP_STOP_THRESHOLD"] = c.stop;
        if (c.warning) env["QUORVEL_TOOL_LOOP_WARNING_THRESHOLD"] = c.warning;
        EXPECT_EQ(limits_of(env).tool_loop_thresholds, c.want)
            << (c.stop ? c.stop : "-") << " / " << (c.warning ? c.warning : "-");
    }
}

TEST(RuntimeLimits, InteractionTimeoutOnlyWithoutBypassAndSettingsKept) {
    RuntimeSettings settings;
    settings.loop_max_rounds = 17;
    settings.notices = {"kept"};
    // An empty environment shows the defaults. The settings are moved in, so the values set above
    // can only be checked through config.settings.
    RuntimeConfig config = resolve_runtime_limits(std::move(settings), EnvSnapshot{});
    EXPECT_EQ(config.interaction_timeout, seconds(300));
    EXPECT_EQ(config.settings.loop_max_rounds, 17U);
    EXPECT_EQ(config.settings.notices, std::vector<std::string>{"kept"});
    EXPECT_EQ(config.fixed_count, 50U);
    EXPECT_FLOAT_EQ(config.fixed_ratio, 0.7F);

    // With bypass allowed there is no interaction time-out at all: the optional is empty, not
    // zero.
    EXPECT_FALSE(limits_of({}, /*allow_bypass=*/true).interaction_timeout);
}

}  // namespace
}  // namespace quorvel::coding::runtime
