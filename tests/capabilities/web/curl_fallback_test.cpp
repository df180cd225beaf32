// The curl fallback's command line and the reading of what curl printed.
#include "capabilities/web/curl_fallback.hpp"

#include <gtest/gtest.h>

#include "capabilities/web/render_page.hpp"

namespace quorvel::capabilities::web::web_fetch {
namespace {

std::string curl_printed(std::string_view body, std::string_view meta) {
    return std::string(body) + std::string(kCurlMetaMarker) + std::string(meta);
}

TEST(CurlFallback, ArgumentsPinEveryAddressAndEndWithTheUrl) {
    auto url = parse_fetch_url("https://example.com/a?b=c");
    ASSERT_TRUE(url);
    const auto args = curl_fallback_args(*url, {*IpAddress::parse("93.184.216.34"), *IpAddress::parse("2606::1")});
    const std::vector<std::string> head = {"-q",     "-sS",         "--compressed", "--noproxy", "*",
                                           "--proto", "-all,http,https", "--max-redirs", "0", "--max-time",
                                           "20",     "--max-filesize", "4194304", "-A"};
    ASSERT_GT(args.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    const std::vector<std::string> tail = {"-w",
                                           "\n__QUORVEL_FETCH_META__%{http_code}\t%{content_type}",
                                           "--resolve",
                                           "example.com:443:93.184.216.34",
                                           "--resolve",
                                           "example.com:443:[2606::1]",
                                           "--",
                                           "https://example.com/a?b=c"};
    EXPECT_EQ(std::vector<std::string>(args.end() - static_cast<std::ptrdiff_t>(tail.size()), args.end()), tail);
}

TEST(CurlFallback, OutputIsReadOnlyWithA2xxStatusAndABody) {
    struct Case {
        std::string output;
        bool ok;
        std::uint16_t status;
        std::optional<std::string> type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {curl_printed("<p>hi</p>", "200\ttext/html; charset=utf-8"), true, 200, "text/html; charset=utf-8",
         "<p>hi</p>"},
        {curl_printed("plain", "203\t(nil)"), true, 203, std::nullopt, "plain"},
        {curl_printed("plain", " 200\t  \n"), true, 200, std::nullopt, "plain"},
        // the last marker counts: a page that prints the marker itself keeps it in its body
        {curl_printed(curl_printed("a", "500\tx"), "200\ttext/plain"), true, 200, "text/plain",
         curl_printed("a", "500\tx")},
        {curl_printed("gone", "404\ttext/html"), false, 0, std::nullopt, ""},
        {curl_printed("", "200\ttext/html"), false, 0, std::nullopt, ""},
        {curl_printed("x", "abc\ttext/html"), false, 0, std::nullopt, ""},
        {curl_printed("x", "70000\ttext/html"), false, 0, std::nullopt, ""},
        {"no marker at all", false, 0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto read = read_curl_output(c.output);
        ASSERT_EQ(read.has_value(), c.ok) << c.output;
        if (!read) continue;
        EXPECT_EQ(read->status, c.status);
        EXPECT_EQ(read->content_type, c.type);
        EXPECT_EQ(read->body, c.body);
        EXPECT_FALSE(read->truncated);
    }
}

TEST(CurlFallback, ALongBodyIsCutAtTheCap) {
    const std::string body(kMaxBodyBytes + 10, 'z');
    const auto read = read_curl_output(curl_printed(body, "200\ttext/plain"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body.size(), kMaxBodyBytes);
    EXPECT_TRUE(read->truncated);
}

TEST(CurlFallback, MissingCurlIsAFailedFallback) {
    const EnvSnapshot no_path = EnvSnapshot::from_map({{"PATH", "/nonexistent-dir"}});
    auto url = parse_fetch_url("http://example.com/");
    ASSERT_TRUE(url);
    EXPECT_FALSE(run_curl_fallback(curl_fallback_args(*url, {}), no_path, async::CancelToken()));
}

}  // namespace
}  // namespace quorvel::capabilities::web::web_fetch
