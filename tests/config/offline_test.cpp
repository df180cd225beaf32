// The offline decision from offline_mode and QUORVEL_OFFLINE.
#include "config/offline.hpp"

#include <gtest/gtest.h>

namespace quorvel::config {
namespace {

// A recognised word in QUORVEL_OFFLINE, trimmed and in any case, beats the table. Other text, such
// as "yes" or an empty string, is ignored: the table decides, or off applies when the config is
// null.
TEST(OfflineDecision, EnvironmentOverridesTable) {
    Config on;
    on.offline_mode = OfflineMode::on;
    struct Case { const Config* config; std::optional<std::string> env; OfflineMode want; };
    const Case cases[] = {
        {nullptr, std::nullopt, OfflineMode::off},
        {&on, std::nullopt, OfflineMode::on},
        {nullptr, " TRUE ", OfflineMode::on},
        {nullptr, "1", OfflineMode::on},
        {nullptr, "On", OfflineMode::on},
        {&on, "0", OfflineMode::off},
        {&on, "false", OfflineMode::off},
        {&on, "OFF", OfflineMode::off},
        {&on, "Auto", OfflineMode::auto_},
        {&on, "yes", OfflineMode::on},
        {nullptr, "yes", OfflineMode::off},
        {&on, "", OfflineMode::on},
    };
    for (const auto& c : cases) {
        EnvSnapshot::Map vars;
        // Unset and empty are separate inputs, so the variable is added only when the case has
        // one.
        if (c.env) vars["QUORVEL_OFFLINE"] = *c.env;
        EXPECT_EQ(decide_offline_mode(c.config, EnvSnapshot::from_map(vars)), c.want)
            << c.env.value_or("<unset>");
    }
}

}  // namespace
}  // namespace quorvel::config
