// The network environment applied to a client recipe: proxy mode and TLS ceiling, nothing else.
#include "capabilities/provider/network_env.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::provider {
namespace {

TEST(NetworkEnv, ProxyModeAndTlsCeilingFromTheEnvironmentOnly) {
    struct Case {
        EnvSnapshot::Map env;
        bool proxies_off;
        bool tls12_max;
    };
    const std::vector<Case> cases = {
        {{}, false, false},
        {{{"QUORVEL_PROXY_MODE", "no_proxy"}}, true, false},
        {{{"QUORVEL_PROXY_MODE", "follow_system"}}, false, false},
        {{{"QUORVEL_TLS_MAX", "1.2"}}, false, true},
        {{{"QUORVEL_TLS_MAX", " TLSv1.2 "}}, false, true},
        {{{"QUORVEL_TLS_MAX", "tls1.2"}, {"QUORVEL_PROXY_MODE", "no_proxy"}}, true, true},
        {{{"QUORVEL_TLS_MAX", "1.3"}}, false, false},
    };
    for (const auto& c : cases) {
        const EnvSnapshot env = EnvSnapshot::from_map(c.env);
        HttpClientFactory recipe;
        recipe.env = &env;
        recipe.user_agent = "agent";
        recipe.connect_timeout = std::chrono::milliseconds(1234);
        recipe.pinned_hosts = {"example.com:443:93.184.216.34"};
        const HttpClientFactory applied = apply_network_env(recipe);
        EXPECT_EQ(applied.proxies_off, c.proxies_off);
        EXPECT_EQ(applied.tls12_max, c.tls12_max);
        // everything else stays as the caller set it
        EXPECT_EQ(applied.user_agent, recipe.user_agent);
        EXPECT_EQ(applied.connect_timeout, recipe.connect_timeout);
        EXPECT_EQ(applied.pinned_hosts, recipe.pinned_hosts);
    }
    // A setting already made by the caller is never undone.
    const EnvSnapshot none = EnvSnapshot::from_map({});
    HttpClientFactory forced;
    forced.env = &none;
    forced.proxies_off = true;
    EXPECT_TRUE(apply_network_env(forced).proxies_off);
}

}  // namespace
}  // namespace quorvel::capabilities::provider
