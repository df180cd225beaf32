// Switch parsing, AI session naming and the offline state.
#include "config/switches.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/offline_state.hpp"
#include "support/env_of.hpp"

namespace quorvel::config {
namespace {

using test_support::env_of;

// Checks how words from the environment combine with configured values. parse_flag and
// ai_session_naming return their answer directly, while offline_mode stores a state and a note
// that offline_state, is_offline and offline_note read back. That state outlives a call, so each
// offline test calls offline_mode before it asks anything.
TEST(ParseFlag, Table) {
    struct Case { std::optional<std::string_view> text; bool def; bool expected; };
    // Case and surrounding blanks are ignored, so "  OFF " is off. Words outside the known set,
    // "yes" and "no" among them, give the default: "no" with a default of true stays true.
    const Case cases[] = {
        {std::nullopt, true, true}, {std::nullopt, false, false}, {"  OFF ", true, false},
        {"True", false, true},      {"1", false, true},           {"0", true, false},
        {"yes", false, false},      {"YES", true, true},          {"no", true, true},
        {"", true, true},           {"banana", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_flag(c.text, c.def), c.expected) << c.text.value_or("<none>") << " default " << c.def;
    }
}

TEST(AiSessionNaming, OnlyOffWordsTurnItOff) {
    EXPECT_TRUE(ai_session_naming(env_of({}), true));
    EXPECT_FALSE(ai_session_naming(env_of({}), false));
    // Unlike parse_flag, an unknown word turns this on even against a configured false.
    EXPECT_TRUE(ai_session_naming(env_of({{"QUORVEL_AI_SESSION_NAMING", "whatever"}}), false));
    EXPECT_FALSE(ai_session_naming(env_of({{"QUORVEL_AI_SESSION_NAMING", " Off "}}), true));
    EXPECT_FALSE(ai_session_naming(env_of({{"QUORVEL_AI_SESSION_NAMING", "false"}}), true));
}

TEST(OfflineMode, ConfigurationAndVariable) {
    struct Case {
        const char* what;
        std::optional<OfflineMode> configured;
        std::optional<std::string> variable;
        OfflineState expected;
    };
    // A recognised variable wins over the file, while an unknown word falls back to what the file
    // says.
    const Case cases[] = {
        {"no configuration, no variable", std::nullopt, std::nullopt, OfflineState::off},
        {"auto in file, TRUE in env", OfflineMode::auto_, "TRUE", OfflineState::on},
        {"auto in file, unknown word", OfflineMode::auto_, "sometimes", OfflineState::auto_online},
        {"on in file, off in env", OfflineMode::on, " off ", OfflineState::off},
        {"no configuration, auto in env", std::nullopt, "auto", OfflineState::auto_online},
    };
    for (const auto& c : cases) {
        Config config;
        if (c.configured) config.offline_mode = *c.configured;
        EnvSnapshot::Map m;
        if (c.variable) m["QUORVEL_OFFLINE"] = *c.variable;
        // A null pointer stands for having no configuration at all.
        offline_mode(c.configured ? &config : nullptr, env_of(m));
        EXPECT_EQ(offline_state(), c.expected) << c.what;
    }
}

TEST(OfflineMode, NoteTrimmedAndReplaced) {
    Config config;
    config.offline_note = "  air-gapped lab  ";
    offline_mode(&config, env_of({}));
    EXPECT_EQ(offline_note(), "air-gapped lab");
    config.offline_note = "   ";
    // The second call must replace the stored note; a blank one clears it instead of leaving the
    // old text.
    offline_mode(&config, env_of({}));
    EXPECT_EQ(offline_note(), std::nullopt);
}

TEST(OfflineMode, UnreachableNetworkMovesOnlyAuto) {
    Config config;
    config.offline_mode = OfflineMode::auto_;
    offline_mode(&config, env_of({}));
    EXPECT_FALSE(is_offline());
    // True only for the call that moves auto from online to offline; a repeat reports no change.
    EXPECT_TRUE(mark_network_unreachable());
    EXPECT_TRUE(is_offline());
    EXPECT_FALSE(mark_network_unreachable());
    EXPECT_EQ(offline_state(), OfflineState::auto_offline);

    // Applying the mode again discards the earlier move, and in state off a network failure
    // changes nothing.
    offline_mode(nullptr, env_of({}));
    EXPECT_FALSE(mark_network_unreachable());
    EXPECT_EQ(offline_state(), OfflineState::off);
    EXPECT_FALSE(is_offline());
}

}  // namespace
}  // namespace quorvel::config
