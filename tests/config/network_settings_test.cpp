// Proxy policies applied to the process-wide network settings and to child environments.
#include "config/proxy_fixture.hpp"
#include "config/network_settings.hpp"

#include <gtest/gtest.h>

namespace quorvel::config {
namespace {

using testing::proxy;

using system_proxy::PinnedProxyEnv;
using system_proxy::SystemProxy;
using Opt = std::optional<std::string>;

// The system addresses differ from those the tests pin or configure, so a result shows which
// source it came from.
const SystemProxy kSystem{"http://sys:8080", "http://sys:8080", std::nullopt};
const PinnedProxyEnv kNoLaunch{};

TEST(SettingsFor, FollowSystem) {
    PinnedProxyEnv launch_https{std::nullopt, "http://launch:3128", std::nullopt, std::nullopt};
    auto s = system_proxy::settings_for(ProxyConfig{}, launch_https, kSystem);
    EXPECT_EQ(s.mode, "follow_system");
    EXPECT_EQ(s.https_upper, "http://launch:3128");
    EXPECT_EQ(s.https_lower, "http://launch:3128");
    EXPECT_EQ(s.http_upper, "http://sys:8080");
    EXPECT_EQ(s.http_lower, "http://sys:8080");
    EXPECT_EQ(s.all_upper, Opt{});

    PinnedProxyEnv launch_all{std::nullopt, std::nullopt, "socks5://a:1080", std::nullopt};
    auto t = system_proxy::settings_for(ProxyConfig{}, launch_all, kSystem);
    EXPECT_EQ(t.http_upper, Opt{});
    EXPECT_EQ(t.https_lower, Opt{});
    EXPECT_EQ(t.all_lower, "socks5://a:1080");
    // No bypass list was given, but a proxy is in force, so the loopback names are filled in.
    EXPECT_EQ(t.no_proxy_upper, "localhost,127.0.0.1,::1");
}

// The third argument may be an error in place of a reading. It is not passed on: the mode is still
// recorded and the proxy fields stay empty.
TEST(SettingsFor, FailedSystemReadingCountsAsNoProxy) {
    ProxyReadError err;
    auto s = system_proxy::settings_for(ProxyConfig{}, kNoLaunch, err);
    EXPECT_EQ(s.mode, "follow_system");
    EXPECT_EQ(s.http_upper, Opt{});
    // The loopback names are added only alongside a proxy, and here there is none.
    EXPECT_EQ(s.no_proxy_upper, Opt{});
}

// Only the configured values count in this mode. The https field stays empty although kSystem
// offers an address.
TEST(SettingsFor, DefaultProxy) {
    // The arguments after the mode are http, https, all and no_proxy, in that order.
    ProxyConfig config = proxy(ProxyMode::default_proxy, "http://p:1", std::nullopt, "  ", "localhost");
    auto s = system_proxy::settings_for(config, kNoLaunch, kSystem);
    EXPECT_EQ(s.mode, "default_proxy");
    EXPECT_EQ(s.http_upper, "http://p:1");
    EXPECT_EQ(s.https_upper, Opt{});
    EXPECT_EQ(s.all_upper, Opt{});  // blank counts as absent
    // Only the missing loopback names are appended: "localhost" is already listed, so it is not
    // repeated.
    EXPECT_EQ(s.no_proxy_upper, "localhost,127.0.0.1,::1");
    EXPECT_EQ(s.no_proxy_lower, "localhost,127.0.0.1,::1");
}

// Without a proxy the list passes through untouched, with its inner spaces and no loopback names
// added. An absent list stays absent.
TEST(SettingsFor, NoProxyOfAnyKindKeepsTheBypassListAsIs) {
    ProxyConfig only_bypass = proxy(ProxyMode::default_proxy, std::nullopt, std::nullopt, std::nullopt, "corp , lan");
    EXPECT_EQ(system_proxy::settings_for(only_bypass, kNoLaunch, kSystem).no_proxy_upper, "corp , lan");
    ProxyConfig nothing = proxy(ProxyMode::default_proxy);
    EXPECT_EQ(system_proxy::settings_for(nothing, kNoLaunch, kSystem).no_proxy_upper, Opt{});
}

TEST(SettingsFor, NoProxyModeRemovesEverything) {
    PinnedProxyEnv launch{"http://l:1", "http://l:2", "socks5://l:3", "x"};
    auto s = system_proxy::settings_for(proxy(ProxyMode::no_proxy), launch, kSystem);
    NetworkSettings expected;
    expected.mode = "no_proxy";
    // Comparing the whole struct with one that has only its mode set catches a launch or system
    // value left in any field.
    EXPECT_EQ(s, expected);
    // The overrides must remove variables as well as set them; otherwise the child would inherit
    // the old HTTP_PROXY and no_proxy.
    auto child = EnvSnapshot::from_map({{"HTTP_PROXY", "old"}, {"no_proxy", "old"}, {"PATH", "/bin"}}).with(s.env_overrides());
    // Comparing the whole map also shows that no proxy variable remains with an empty value, and
    // that the unrelated PATH survives.
    EXPECT_EQ(child.vars(), (EnvSnapshot::Map{{"PATH", "/bin"}, {"QUORVEL_PROXY_MODE", "no_proxy"}}));
}

TEST(NetworkSettings, FromLaunchEnvironmentAndSchemeChoice) {
    auto s = NetworkSettings::from_env(EnvSnapshot::from_map(
        {{"HTTP_PROXY", "http://upper:1"}, {"https_proxy", "http://s:2"}, {"ALL_PROXY", "socks5://a:3"}}));
    // The mode comes from QUORVEL_PROXY_MODE, which this environment lacks.
    EXPECT_EQ(s.mode, Opt{});
    // The variable for the scheme itself wins over ALL_PROXY, which is also set.
    EXPECT_EQ(s.proxy_for_scheme("https"), "http://s:2");
    // Upper-case HTTP_PROXY is not used for http (as libcurl does), ALL_PROXY is.
    EXPECT_EQ(s.proxy_for_scheme("HTTP"), "socks5://a:3");
    EXPECT_EQ(NetworkSettings{}.proxy_for_scheme("https"), Opt{});
}

TEST(ProcessSettings, ApplyRecordsModeAndChildEnvironmentFollows) {
    // The settings are shared by the whole process, so reset them first to be independent of what
    // earlier tests left behind.
    set_network_settings(NetworkSettings{});
    system_proxy::apply_proxy_config(proxy(ProxyMode::default_proxy, "http://p:9", std::nullopt, std::nullopt,
                                                 std::nullopt));
    auto now = current_network_settings();
    EXPECT_EQ(now.mode, "default_proxy");
    EXPECT_EQ(now.proxy_for_scheme("http"), "http://p:9");
    // The parent's stale http_proxy must be overwritten in both spellings, since programs differ
    // in which one they read.
    auto child = child_environment(EnvSnapshot::from_map({{"http_proxy", "stale"}, {"HOME", "/h"}}));
    EXPECT_EQ(child.get("http_proxy"), "http://p:9");
    EXPECT_EQ(child.get("HTTP_PROXY"), "http://p:9");
    EXPECT_EQ(child.get("NO_PROXY"), "localhost,127.0.0.1,::1");
    EXPECT_EQ(child.get("QUORVEL_PROXY_MODE"), "default_proxy");
    EXPECT_EQ(child.get("HOME"), "/h");
}

TEST(ProcessSettings, LoadDoesNothingOnceAModeIsRecorded) {
    // An inherited QUORVEL_PROXY_MODE, even empty, means a policy is already in force.
    NetworkSettings inherited;
    inherited.mode = "";
    inherited.http_lower = "http://inherited:1";
    set_network_settings(inherited);
    load_network_settings();
    // Comparing the whole struct shows that loading neither replaced nor cleared the inherited
    // address. The settings stay in place after this test, so a later one that depends on them
    // must set its own.
    EXPECT_EQ(current_network_settings(), inherited);
}

// Problems outside the proxy table, such as the unknown key `other`, do not stop the read.
TEST(ProxyConfigFromText, ReadsOnlyNetworkProxyAndFallsBack) {
    EXPECT_EQ(proxy_config_from_text("[network.proxy]\nmode = \"default_proxy\"\nhttp = \"http://p:1\"\n"),
              (proxy(ProxyMode::default_proxy, "http://p:1")));
    EXPECT_EQ(proxy_config_from_text("[network]\nother = 1\n[network.proxy]\nmode = \"no_proxy\"\n").mode,
              ProxyMode::no_proxy);
    // Empty text, a syntax error, a section of the wrong type, an unknown mode and a non-string
    // address all give the plain defaults, with no error reported to the caller.
    for (const char* bad : {"", "not toml = = 1", "network = 3", "[network.proxy]\nmode = \"sometimes\"\n",
                            "[network.proxy]\nhttp = 5\n"}) {
        EXPECT_EQ(proxy_config_from_text(bad), ProxyConfig{}) << bad;
    }
}

}  // namespace
}  // namespace quorvel::config
