// Tests of the one URL parser and its host rule.
#include "config/url.hpp"

#include <gtest/gtest.h>

#include "config/system_proxy.hpp"

namespace quorvel::config {
namespace {

// Hosts come out in lower case, without a trailing dot, without IPv6 brackets and with percent
// escapes decoded: %6D is m, so %6Dodels becomes models. User info is never part of the host, and
// an absent port is an empty string.
TEST(Url, HostsComeOutInOneForm) {
    struct Case {
        const char* url;
        const char* host;
        const char* port;
    } cases[] = {
        {"https://Models.Verrow.DEV/v1", "models.verrow.dev", ""},
        {"https://models.verrow.dev./v1", "models.verrow.dev", ""},
        {"https://user:pw@models.verrow.dev.:8443/v1?q#f", "models.verrow.dev", "8443"},
        {"http://[::1]:8080/x", "::1", "8080"},
        {"http://[FE80::1]/", "fe80::1", ""},
        {"http://%6Dodels.verrow.dev/", "models.verrow.dev", ""},
        {"HTTP://127.0.0.1", "127.0.0.1", ""},
    };
    for (const auto& c : cases) {
        auto parts = parse_url(c.url);
        // Must stop here on failure, because the lines below dereference the result.
        ASSERT_TRUE(parts) << c.url;
        EXPECT_EQ(parts->host, c.host) << c.url;
        EXPECT_EQ(parts->port, c.port) << c.url;
        EXPECT_EQ(parts->scheme, parts->scheme == "https" ? "https" : "http") << c.url;
    }
    for (const char* bad : {"not a url", "https://exa mple.com/", "://x", ""}) EXPECT_FALSE(parse_url(bad)) << bad;
}

// User info is removed in every form. The query goes too unless keep_query is set, and the
// fragment goes in the first example.
TEST(Url, SecretsAreStrippedAndTheRestKept) {
    EXPECT_EQ(strip_url_secrets("https://u:pw@h.example/v1/x?key=1#top"), "https://h.example/v1/x");
    EXPECT_EQ(strip_url_secrets("http://u:pw@127.0.0.1:8080?k=v", /*keep_query=*/true), "http://127.0.0.1:8080?k=v");
    // The closing bracket after the second address is text, not URL, so it must survive when the
    // query before it is cut.
    EXPECT_EQ(strip_urls_in_text("proxy http://u:pw@p.example:3128 failed (see https://x.example/a?t=1)"),
              "proxy http://p.example:3128 failed (see https://x.example/a)");
}

// Guards that compare hosts see the same host however the address is written.
TEST(Url, HostGuardsUseTheSameRule) {
    // The trailing dot and the capitals must vanish here too, otherwise the list check below would
    // miss a listed host.
    EXPECT_EQ(system_proxy::url_host("https://API.Example.com./v1"), "api.example.com");
    const std::vector<std::string> hosts = {"verrow.dev"};
    EXPECT_TRUE(system_proxy::tls12_host_listed("https://api.verrow.dev./v1", hosts));
}

}  // namespace
}  // namespace quorvel::config
