// Reading [network] and [network.proxy].
#include <gtest/gtest.h>

#include "config_test_support.hpp"

namespace quorvel::config {
namespace {

// No section, an empty section and a section holding only an unrelated key must all read alike.
// The third text gives that key an array, so an unknown key is skipped whatever the type of its
// value.
TEST(NetworkRead, DefaultsWhenAbsentEmptyOrWithoutProxy) {
    for (std::string_view text : {"", "[network]\n", "[network]\nsocks = [1, 2]\n"}) {
        Config c = read_ok(text);
        EXPECT_EQ(c.network.proxy.mode, ProxyMode::follow_system) << text;
        // This checks presence, not content: a field holding an empty string would still make the
        // chain true and fail.
        EXPECT_FALSE(c.network.proxy.http || c.network.proxy.https || c.network.proxy.all ||
                     c.network.proxy.no_proxy);
        EXPECT_FALSE(c.network.upstream_retry_max_attempts);
    }
}

// Reading does no checking of proxy values: text that is not a URL is stored unchanged, and the
// unknown key `socks` raises no error.
TEST(NetworkRead, ProxyValuesKeptAsWritten) {
    Config c = read_ok(R"(
[network.proxy]
mode = "default_proxy"
https = "not a url"
no_proxy = ""
socks = "ignored"
)");
    const ProxyConfig& p = c.network.proxy;
    EXPECT_EQ(p.mode, ProxyMode::default_proxy);
    EXPECT_EQ(p.https, "not a url");
    // An empty string is stored as a value and stays distinct from an absent key; an empty
    // optional would not compare equal here.
    EXPECT_EQ(p.no_proxy, "");
    EXPECT_FALSE(p.http);
    EXPECT_FALSE(p.all);

    // Giving an address does not switch the mode. Without a `mode` key it stays follow_system, and
    // the address is still kept.
    Config only_http = read_ok("[network.proxy]\nhttp = \"http://127.0.0.1:7890\"\n");
    EXPECT_EQ(only_http.network.proxy.mode, ProxyMode::follow_system);
    EXPECT_EQ(only_http.network.proxy.http, "http://127.0.0.1:7890");
}

TEST(NetworkRead, InlineProxyReadsLikeTable) {
    Config a = read_ok("[network]\nproxy = { mode = \"no_proxy\", all = \"socks5://h:1\" }\n");
    Config b = read_ok("[network.proxy]\nmode = \"no_proxy\"\nall = \"socks5://h:1\"\n");
    EXPECT_EQ(a.network, b.network);
    // The comparison above would also hold if both forms were ignored and gave defaults. Checking
    // a mode other than the default rules that out.
    EXPECT_EQ(a.network.proxy.mode, ProxyMode::no_proxy);
}

// A mode is either a bare word, matched with its exact case, or a table whose key is the word and
// whose value must be empty. So `{ default_proxy = {} }` reads as default_proxy, while a payload
// of 1 is an error.
TEST(NetworkRead, ModeWords) {
    // An empty `want` means that reading must fail, and only then is `message` compared.
    struct Case { std::string mode; std::optional<ProxyMode> want; std::string message; };
    const std::string words = "expected one of `follow_system`, `default_proxy`, `no_proxy`";
    const Case cases[] = {
        {"\"follow_system\"", ProxyMode::follow_system, ""},
        {"\"default_proxy\"", ProxyMode::default_proxy, ""},
        {"\"no_proxy\"", ProxyMode::no_proxy, ""},
        {"{ default_proxy = {} }", ProxyMode::default_proxy, ""},
        {"\"NO_PROXY\"", std::nullopt, "unknown variant `NO_PROXY`, " + words},
        {"\"Default_Proxy\"", std::nullopt, "unknown variant `Default_Proxy`, " + words},
        {"\"none\"", std::nullopt, "unknown variant `none`, " + words},
        {"{ default_proxy = 1 }", std::nullopt, "expected empty table or empty array"},
        {"2", std::nullopt, "wanted string or table"},
    };
    for (const auto& c : cases) {
        std::string text = "[network.proxy]\nmode = " + c.mode + "\n";
        if (c.want) {
            EXPECT_EQ(read_ok(text).network.proxy.mode, *c.want) << text;
        } else {
            auto e = read_err(text);
            EXPECT_EQ(e.message, c.message) << text;
            // The path names the key that failed, from the outermost table inwards. The extra
            // parentheses keep the comma inside the braces from splitting the macro's arguments.
            EXPECT_EQ(e.keys, (std::vector<std::string>{"network", "proxy", "mode"}));
            EXPECT_EQ(e.line(), 2u);
        }
    }
}

// The limit is an unsigned 32-bit integer, so 0 and 4294967295 are both accepted, and hexadecimal
// 0x10 reads as 16. Zero is a set value, not the same as a missing key.
TEST(NetworkRead, UpstreamRetryRange) {
    EXPECT_EQ(read_ok("[network]\nupstream_retry_max_attempts = 0").network.upstream_retry_max_attempts, 0u);
    EXPECT_EQ(read_ok("[network]\nupstream_retry_max_attempts = 4294967295").network.upstream_retry_max_attempts,
              4294967295u);
    EXPECT_EQ(read_ok("[network]\nupstream_retry_max_attempts = 0x10").network.upstream_retry_max_attempts, 16u);
    struct Bad { std::string value, message; };
    // 4294967296 is 2^32, one past the top of the range, and is reported as an invalid value.
    // 18446744073709551616 is 2^64, too large even for 64 bits, and is reported as an invalid type
    // instead. 3.0 is refused although it is a whole number, since no conversion between types
    // takes place.
    const Bad bad[] = {
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"3.0", "invalid type: floating point `3.0`, expected u32"},
        {"\"3\"", "invalid type: string \"3\", expected u32"},
        {"true", "invalid type: boolean `true`, expected u32"},
        {"18446744073709551616", "invalid type: integer `18446744073709551616` as u128, expected u32"},
    };
    for (const auto& b : bad) {
        auto e = read_err("[network]\nupstream_retry_max_attempts = " + b.value);
        EXPECT_EQ(e.message, b.message) << b.value;
        EXPECT_EQ(e.keys, (std::vector<std::string>{"network", "upstream_retry_max_attempts"}));
    }
}

// A record may be written as an array whose elements fill its fields in order, so changing the
// order of the fields would change the meaning of such input.
TEST(NetworkRead, RecordForms) {
    // Array form: the first element is the proxy record, itself read by position.
    Config c = read_ok("network = [[\"no_proxy\"], 3]\n");
    EXPECT_EQ(c.network.proxy.mode, ProxyMode::no_proxy);
    EXPECT_EQ(c.network.upstream_retry_max_attempts, 3u);
    // Positions missing from the array take their defaults, so an empty one equals a default
    // NetworkConfig.
    EXPECT_EQ(read_ok("network = []\n").network, NetworkConfig{});
    // A date in place of the proxy record yields the defaults, whereas the string in the next case
    // is a type error.
    EXPECT_EQ(read_ok("[network]\nproxy = 1979-05-27\n").network, NetworkConfig{});
    auto e = read_err("[network]\nproxy = \"on\"\n");
    EXPECT_EQ(e.message, "invalid type: string \"on\", expected struct ProxyConfig");
}

}  // namespace
}  // namespace quorvel::config

namespace quorvel::config {
namespace {

// The same parsed section goes through both readers. Its retry limit of -1 is invalid, which shows
// that the proxy reader does not look at that field.
TEST(NetworkRead, ReducedSectionReadsProxyAlone) {
    const std::string text = "[network]\nupstream_retry_max_attempts = -1\n[network.proxy]\nmode = \"no_proxy\"\n";
    auto parsed = toml::parse(text, config_parse_options());
    ASSERT_TRUE(parsed);
    const toml::Value* network = parsed->find("network");
    ASSERT_NE(network, nullptr);
    auto proxy = read_proxy_network_section(*network, text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(proxy) << proxy.error().display();
    EXPECT_EQ(proxy->mode, ProxyMode::no_proxy);
    // The full reader must refuse this section; otherwise the success above would prove nothing
    // about skipping the bad limit.
    EXPECT_FALSE(read_network_config(*network, text));
}

}  // namespace
}  // namespace quorvel::config
