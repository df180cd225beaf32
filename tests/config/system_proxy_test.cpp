// The per-user system proxy reading, merging, NO_PROXY, mode descriptions and the TLS cap.
#include "config/proxy_fixture.hpp"
#include "config/system_proxy.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace quorvel::config::system_proxy {
namespace {

using testing::proxy;

using Ms = std::chrono::milliseconds;

// Packs v least significant byte first, the layout the reader takes for Type::dword. dword(1)
// gives the bytes 01 00 00 00, so the string has length 4 and holds embedded NULs.
RawSetting dword(std::uint32_t v) {
    std::string b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return {RawSetting::Type::dword, b};
}
RawSetting text(std::string v) { return {RawSetting::Type::text, std::move(v)}; }

// Settings from a map; each read of a name may instead take the next scripted value.
class FakeSource : public SettingsSource {
public:
    // What open() reports. False stands for a settings key that is not there at all, as opposed to
    // a key without values.
    bool exists = true;
    std::map<std::string, RawSetting, std::less<>> values;
    // Scripted answers are used up from the front, one per read of that name. They let two reads
    // of one name disagree, which a plain map cannot do.
    std::map<std::string, std::deque<std::variant<Missing, RawSetting, OsError>>, std::less<>> script;

    std::variant<bool, OsError> open() override { return exists; }
    std::variant<Missing, RawSetting, OsError> read(std::string_view name) override {
        // A drained queue falls through to values, so a test scripts only the first few reads and
        // later ones settle on the steady value.
        if (auto it = script.find(name); it != script.end() && !it->second.empty()) {
            auto v = it->second.front();
            it->second.pop_front();
            return v;
        }
        if (auto it = values.find(name); it != values.end()) return it->second;
        return Missing{};
    }
};

struct Reading {
    std::variant<SystemProxy, ProxyReadError> result;
    std::vector<Ms> sleeps;
};

// Passes a sleep function that only records each requested pause. Tests can therefore check the
// retry timing exactly without waiting for it.
Reading read(FakeSource& source) {
    Reading run;
    run.result = read_system_proxy(source, [&](Ms d) { run.sleeps.push_back(d); });
    return run;
}

// GoogleTest evaluates the streamed message only when the check fails, so std::get<ProxyReadError>
// runs only if the error is the alternative held. On failure an empty SystemProxy is returned, and
// the calling test goes on to its own comparisons without throwing.
SystemProxy proxy_of(const Reading& run) {
    EXPECT_TRUE(std::holds_alternative<SystemProxy>(run.result))
        << std::get<ProxyReadError>(run.result).to_string();
    return std::holds_alternative<SystemProxy>(run.result) ? std::get<SystemProxy>(run.result) : SystemProxy{};
}

TEST(ReadSystemProxy, ServerForms) {
    struct Case { const char* server; std::optional<std::string> http, https; };
    const Case cases[] = {
        {"proxy.lan:8080", "http://proxy.lan:8080", "http://proxy.lan:8080"},
        {"http=h.lan:1;https=s.lan:2;ftp=f.lan:3", "http://h.lan:1", "http://s.lan:2"},
        {"HTTPS = socks5://s.lan:2 ; http=h.lan:1;bogus;http=h2.lan:9", "http://h2.lan:9", "socks5://s.lan:2"},
        {"  https=s.lan:2  ", std::nullopt, "http://s.lan:2"},
    };
    for (const auto& c : cases) {
        FakeSource source;
        source.values = {{"ProxyEnable", dword(1)}, {"ProxyServer", text(c.server)}};
        auto p = proxy_of(read(source));
        EXPECT_EQ(p.http, c.http) << c.server;
        EXPECT_EQ(p.https, c.https) << c.server;
        // No ProxyOverride was given, so the bypass list must be absent and not an empty string.
        EXPECT_EQ(p.no_proxy, std::nullopt);
    }
}

// A missing key, a missing ProxyEnable and a zero ProxyEnable are all normal results that mean no
// proxy. None of them is a read error, even when ProxyServer holds an address.
TEST(ReadSystemProxy, NothingSet) {
    FakeSource missing_key;
    missing_key.exists = false;
    EXPECT_EQ(proxy_of(read(missing_key)), SystemProxy{});
    FakeSource no_enable;
    no_enable.values = {{"ProxyServer", text("p:1")}};
    EXPECT_EQ(proxy_of(read(no_enable)), SystemProxy{});
    FakeSource disabled;
    disabled.values = {{"ProxyEnable", dword(0)}, {"ProxyServer", text("p:1")}};
    EXPECT_EQ(proxy_of(read(disabled)), SystemProxy{});
    FakeSource big_endian;
    // The explicit length 4 is needed because the bytes start with NUL, and a plain literal would
    // give an empty string. Read big-endian they make 1, so the proxy counts as enabled.
    big_endian.values = {{"ProxyEnable", {RawSetting::Type::dword_big_endian, std::string("\0\0\0\1", 4)}},
                         {"ProxyServer", text("p:1")}};
    EXPECT_EQ(proxy_of(read(big_endian)).http, "http://p:1");
}

TEST(ReadSystemProxy, OverrideList) {
    FakeSource source;
    // The <LOCAL> marker matches in any case and expands to the three loopback names in its place.
    // The other entries are trimmed, empty ones between semicolons are dropped, and the result is
    // joined with commas.
    source.values = {{"ProxyEnable", dword(1)}, {"ProxyServer", text("p:1")},
                     {"ProxyOverride", text("<LOCAL>;  *.corp.example  ;;")}};
    EXPECT_EQ(proxy_of(read(source)).no_proxy, "localhost,127.0.0.1,::1,*.corp.example");
}

// Separates faults that are final at once from those that may be a half-written change. A wrong
// type, a wrong length or a list with only a socks entry gives no pause. A blank server is tried
// again with two pauses first.
TEST(ReadSystemProxy, Failures) {
    struct Case {
        const char* what;
        std::map<std::string, RawSetting, std::less<>> values;
        std::string text;
        std::size_t sleeps;
    };
    const Case cases[] = {
        {"socks only", {{"ProxyEnable", dword(1)}, {"ProxyServer", text("socks=s:1")}},
         "ProxyServer: invalid value or registry type", 0},
        {"blank server", {{"ProxyEnable", dword(1)}, {"ProxyServer", text("   ")}},
         "ProxyServer: settings are incomplete or changing", 2},
        {"enable of another type", {{"ProxyEnable", text("1")}}, "ProxyEnable: invalid value or registry type (OS error 222)", 0},
        {"enable of another length", {{"ProxyEnable", {RawSetting::Type::dword, "\1\0"}}},
         "ProxyEnable: invalid value or registry type (OS error 13)", 0},
    };
    for (const auto& c : cases) {
        FakeSource source;
        source.values = c.values;
        Reading run = read(source);
        ASSERT_TRUE(std::holds_alternative<ProxyReadError>(run.result)) << c.what;
        const auto& err = std::get<ProxyReadError>(run.result);
        EXPECT_EQ(err.to_string(), c.text) << c.what;
        // Even the blank server error comes back as not retryable, because the reader has already
        // used up its own retries by then.
        EXPECT_FALSE(err.retryable) << c.what;
        EXPECT_EQ(run.sleeps.size(), c.sleeps) << c.what;
    }
}

TEST(ReadSystemProxy, RetriesWithPausesThenGivesUp) {
    FakeSource source;
    source.values = {{"ProxyEnable", dword(1)}, {"ProxyServer", text(" ")}};
    Reading run = read(source);
    // The order matters as well as the count: the short pause comes first, then the longer one.
    EXPECT_EQ(run.sleeps, (std::vector<Ms>{Ms(25), Ms(75)}));
}

// The flag is read twice within an attempt, and a difference marks the settings as changing. The
// first attempt uses up the scripted 1 and 0. The second finds the queue empty, reads 1 both times
// from values and succeeds, so exactly one 25 ms pause is recorded.
TEST(ReadSystemProxy, SettingsChangingWhileReadIsRetriedAndRecovers) {
    FakeSource source;
    source.values = {{"ProxyEnable", dword(1)}, {"ProxyServer", text("p:1")}};
    // First attempt: enabled, then the second read of the flag says 0.
    source.script["ProxyEnable"] = {dword(1), dword(0)};
    Reading run = read(source);
    EXPECT_EQ(proxy_of(run).http, "http://p:1");
    EXPECT_EQ(run.sleeps, std::vector<Ms>{Ms(25)});
}

TEST(MergeFollowSystem, LaunchVariablesWin) {
    SystemProxy system{"http://sys:1", "http://sys:2", "sys.local"};
    // The four pinned fields are http, https, all and no_proxy, in that order. A pinned https
    // replaces only its own slot, and the rest still comes from the system.
    auto only_https = merge_follow_system(system, PinnedProxyEnv{std::nullopt, "http://launch:3", std::nullopt, std::nullopt});
    EXPECT_EQ(only_https.http, "http://sys:1");
    EXPECT_EQ(only_https.https, "http://launch:3");
    EXPECT_EQ(only_https.no_proxy, "sys.local");
    // A pinned all-scheme proxy also clears the system http and https addresses. If they were kept
    // beside it, the per-scheme values would compete with what the launch environment asked for.
    auto all = merge_follow_system(system, PinnedProxyEnv{std::nullopt, std::nullopt, "socks5://a:4", "x"});
    EXPECT_EQ(all.http, std::nullopt);
    EXPECT_EQ(all.https, std::nullopt);
    EXPECT_EQ(all.all, "socks5://a:4");
    EXPECT_EQ(all.no_proxy, "x");
}

TEST(NoProxyValue, LoopbackAddedWheneverAProxyIsInForce) {
    struct Case { ProxyValues values; std::optional<std::string> expected; };
    const Case cases[] = {
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
        {{std::nullopt, std::nullopt, std::nullopt, " a , b "}, " a , b "},
        {{"http://p:1", std::nullopt, std::nullopt, "localhost"}, "localhost,127.0.0.1,::1"},
        {{std::nullopt, std::nullopt, "socks5://p", std::nullopt}, "localhost,127.0.0.1,::1"},
        {{std::nullopt, "http://p", std::nullopt, " LOCALHOST, ,corp "}, "LOCALHOST,corp,127.0.0.1,::1"},
    };
    for (const auto& c : cases) EXPECT_EQ(no_proxy_value(c.values), c.expected);
}

// The upper-case name is looked at first, but a blank value there does not hide the lower-case
// one. HTTP_PROXY is only spaces, so http_proxy is taken, with its surrounding spaces kept.
TEST(PinnedFrom, FirstNonBlankOfEachPairUntrimmed) {
    auto env = EnvSnapshot::from_map({{"HTTP_PROXY", "  "},
                                      {"http_proxy", " http://l:1 "},
                                      {"HTTPS_PROXY", "http://U:2"},
                                      {"https_proxy", "http://l:2"},
                                      {"no_proxy", "corp"}});
    auto pinned = pinned_from(env);
    EXPECT_EQ(pinned, (PinnedProxyEnv{" http://l:1 ", "http://U:2", std::nullopt, "corp"}));
    auto config = pinned_as_config(pinned);
    EXPECT_EQ(config.mode, ProxyMode::default_proxy);
    // Three of the four fields are set here: http, https and no_proxy. The all-scheme field is
    // empty and is not counted.
    EXPECT_EQ(describe_mode(config), "default_proxy (3 pinned vars)");
}

TEST(DescribeMode, Texts) {
    EXPECT_EQ(describe_mode(ProxyConfig{}), "follow_system");
    EXPECT_EQ(describe_mode(proxy(ProxyMode::no_proxy)), "no_proxy");
    EXPECT_EQ(describe_mode(proxy(ProxyMode::default_proxy)), "default_proxy (no pinned env captured)");
}

// Surrounding spaces and letter case are ignored, and the version may stand alone or follow tls or
// TLSv. A lone v, as in v1.2, is not a known form and leaves the connection uncapped.
TEST(TlsCap, MaxFromEnv) {
    struct Case { const char* value; bool capped; };
    for (auto c : {Case{" TLSv1.2 ", true}, Case{"tls1.2", true}, Case{"1.2", true}, Case{"1.3", false},
                   Case{"TLSv1.3", false}, Case{"v1.2", false}}) {
        EXPECT_EQ(tls_max_from_env(EnvSnapshot::from_map({{"QUORVEL_TLS_MAX", c.value}})), c.capped) << c.value;
    }
    EXPECT_FALSE(tls_max_from_env(EnvSnapshot{}));
}

// A listed name covers itself and its subdomains, and only for https. The comparison uses the
// parsed host, so the name does not match as a prefix of a longer host, inside the path, or behind
// a # where the fragment has already begun.
TEST(TlsCap, HostListed) {
    std::vector<std::string> hosts{"verrow.dev"};
    EXPECT_TRUE(tls12_host_listed("https://verrow.dev/v1", hosts));
    EXPECT_TRUE(tls12_host_listed("HTTPS://user@API.verrow.dev:443/x?q", hosts));
    EXPECT_FALSE(tls12_host_listed("http://verrow.dev/", hosts));
    EXPECT_FALSE(tls12_host_listed("https://verrow.dev.evil.com/", hosts));
    EXPECT_FALSE(tls12_host_listed("https://evil.com/verrow.dev", hosts));
    EXPECT_FALSE(tls12_host_listed("https://evil.com#@verrow.dev", hosts));
    EXPECT_FALSE(tls12_host_listed("not a url", hosts));
    EXPECT_FALSE(tls12_host_listed("https:///path", hosts));
}

// The learned state is kept outside the arguments, so the order of calls is part of the test:
// use_tls12 must be checked as false before mark_tls12_fallback_learned turns it on.
TEST(TlsCap, FallbackIsLearnedOnce) {
    // The default TLS 1.2 host list holds the platform's own domain.
    const std::string listed = "https://api.verrow.dev/v1";
    ASSERT_TRUE(tls12_host_listed(listed));
    EXPECT_FALSE(use_tls12(listed));
    // A capped retry needs a listed host, an uncapped first try and a connection failure. The next
    // two checks each take away one of the last two conditions.
    EXPECT_TRUE(use_tls12_on_retry(listed, /*already_capped=*/false, /*connection_failure=*/true));
    EXPECT_FALSE(use_tls12_on_retry(listed, /*already_capped=*/true, /*connection_failure=*/true));
    EXPECT_FALSE(use_tls12_on_retry(listed, /*already_capped=*/false, /*connection_failure=*/false));
    mark_tls12_fallback_learned();
    EXPECT_TRUE(use_tls12(listed));
    // Learning through one host applies to every listed https host, while plain http and unlisted
    // hosts stay uncapped.
    EXPECT_TRUE(use_tls12("https://verrow.dev"));
    EXPECT_FALSE(use_tls12("http://api.verrow.dev/v1"));
    EXPECT_FALSE(use_tls12("https://example.org"));
}

}  // namespace
}  // namespace quorvel::config::system_proxy
