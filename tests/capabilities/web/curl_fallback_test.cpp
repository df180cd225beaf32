// The curl fallback's command line and the reading of what curl printed.
#include "capabilities/web/curl_fallback.hpp"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "capabilities/web/render_page.hpp"
#include "capabilities/web/web_fetch_tool.hpp"
#include "peers/scripted_model_server.hpp"
#include "platform/path_search.hpp"

namespace quorvel::capabilities::web::web_fetch {
namespace {

// Covers both ends of the curl fallback: the arguments built from a URL and its pinned addresses,
// and the parsing of what curl prints. This helper imitates that output, which is the body, then
// the marker, then status and content type separated by a tab. The parsing tests need no process.
// The later tests run curl against a scripted local server to check that cancelling ends the
// process and that pinned addresses are tried in turn.
std::string curl_printed(std::string_view body, std::string_view meta) {
    return std::string(body) + std::string(kCurlMetaMarker) + std::string(meta);
}

TEST(CurlFallback, ArgumentsPinEveryAddressAndEndWithTheUrl) {
    auto url = parse_fetch_url("https://example.com/a?b=c");
    ASSERT_TRUE(url);
    const auto args = curl_fallback_args(*url, {*IpAddress::parse("93.184.216.34"), *IpAddress::parse("2606::1")});
    // "-q" only works as curl's first argument, where it stops curl from reading its config file.
    // "--noproxy *" matters because a proxy would make the connection itself and bypass the pins,
    // and "--max-redirs 0" keeps curl from moving on to a target that has not been checked. The
    // list stops at "-A", so the user agent value after it is not compared.
    const std::vector<std::string> head = {"-q",     "-sS",         "--compressed", "--noproxy", "*",
                                           "--proto", "-all,http,https", "--max-redirs", "0", "--max-time",
                                           "20",     "--max-filesize", "4194304", "-A"};
    // Guards the iterator arithmetic below, which would run past the end of a shorter vector.
    ASSERT_GT(args.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    // The pin is host, port, then a comma-separated address list; 443 comes from the https scheme,
    // and IPv6 is bracketed because colons separate the fields. "--" ends the options, so the URL
    // after it cannot be read as one.
    const std::vector<std::string> tail = {"-w",
                                           "\n__QUORVEL_FETCH_META__%{http_code}\t%{content_type}",
                                           "--resolve",
                                           "example.com:443:93.184.216.34,[2606::1]",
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
    // A "(nil)" or blank type means no type, and spaces around the status are ignored. A status
    // must be a number that fits 16 bits: 70000 is above 65535 and is rejected, not wrapped to
    // 4464. An empty body fails even with status 200.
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
        // Fatal on a mismatch, so past the next line the result is known to hold a value.
        ASSERT_EQ(read.has_value(), c.ok) << c.output;
        if (!read) continue;
        EXPECT_EQ(read->status, c.status);
        EXPECT_EQ(read->content_type, c.type);
        EXPECT_EQ(read->body, c.body);
        EXPECT_FALSE(read->truncated);
    }
}

TEST(CurlFallback, ALongBodyIsCutAtTheCap) {
    // Ten bytes over the cap. The marker comes after the body, so it lies beyond the cap too and
    // must be found before the body is cut.
    const std::string body(kMaxBodyBytes + 10, 'z');
    const auto read = read_curl_output(curl_printed(body, "200\ttext/plain"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body.size(), kMaxBodyBytes);
    EXPECT_TRUE(read->truncated);
}

TEST(CurlFallback, TheReportedCauseChainDropsOnlyRepeatsOfTheCauseBefore) {
    // Only neighbours are compared: "a", "b", "a" keeps both ends, while the doubled "b" in "a",
    // "b", "b", "c" collapses. An empty chain gives an empty string.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"error sending request"}, "error sending request"},
        {{"error sending request", "error sending request", "connection refused"},
         "error sending request: connection refused"},
        {{"a", "b", "b", "c"}, "a: b: c"},
        {{"a", "b", "a"}, "a: b: a"},
        {{}, ""},
    };
    for (const auto& [chain, want] : cases) EXPECT_EQ(error_detail(chain), want);
}

TEST(CurlFallback, MissingCurlIsAFailedFallback) {
    // The search path comes from the snapshot passed in, so curl is not found even on a machine
    // that has it.
    const EnvSnapshot no_path = EnvSnapshot::from_map({{"PATH", "/nonexistent-dir"}});
    auto url = parse_fetch_url("http://example.com/");
    ASSERT_TRUE(url);
    EXPECT_FALSE(run_curl_fallback(curl_fallback_args(*url, {}), no_path, async::CancelToken()));
}

}  // namespace
}  // namespace quorvel::capabilities::web::web_fetch

namespace quorvel::capabilities::web::web_fetch {
namespace {

// Processes whose command line mentions `needle`.
std::size_t curl_processes_naming(const std::string& needle) {
    // Reads Linux's /proc, where each numeric directory is a process. Without /proc the count is
    // zero.
    std::size_t found = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        // Skips entries such as "self", which would count this process a second time.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
        // The arguments in cmdline are separated by NUL bytes; std::string keeps them, so find
        // still sees every argument. A process that has ended in the meantime reads as empty.
        const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        if (cmdline.find(needle) != std::string::npos) ++found;
    }
    ::closedir(proc);
    return found;
}

TEST(CurlFallback, ACancelledCallKillsCurl) {
    test_peers::ScriptedModelServer server;
    test_peers::ScriptedReply silent;
    // The server takes the request but holds back the reply, so curl is still waiting when the
    // cancel arrives.
    silent.stall_before_headers = true;
    server.push(silent);
    // The process id makes the path unique, so the /proc search does not count a curl started by
    // another test run.
    const std::string path = "/cancel-" + std::to_string(::getpid());
    auto url = parse_fetch_url("http://127.0.0.1:" + std::to_string(server.port()) + path);
    ASSERT_TRUE(url);
    async::CancelToken cancel;
    std::thread canceller([&] {
        // Waits up to 500 * 10 ms = 5 s for the request, then cancels in any case, so the call on
        // the main thread is not left waiting if curl never connects.
        for (int i = 0; i < 500 && server.requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto got = run_curl_fallback(curl_fallback_args(*url, {}), process_env(), cancel);
    const auto took = std::chrono::steady_clock::now() - started;
    // Must come before the fatal or final checks end the scope: the thread uses locals by
    // reference, and destroying a joinable std::thread terminates the program.
    canceller.join();
    EXPECT_FALSE(got);
    EXPECT_EQ(server.requests().size(), 1u) << "curl reached the server before the call was cancelled";
    // curl's own limit is 20 s: returning well before it means the call did not wait curl out.
    EXPECT_LT(took, std::chrono::seconds(15));
    // The path is part of the URL on curl's command line, so zero matches means that process is
    // gone.
    EXPECT_EQ(curl_processes_naming(path), 0u);
}

// A pinned host whose first address answers and whose last does not: curl must be able to try
// them all, not only the last one it was given.
TEST(CurlFallback, EveryPinnedAddressIsTried) {
    if (!platform::find_in_path("curl", process_env().get("PATH").value_or(""))) GTEST_SKIP() << "no curl";
    test_peers::ScriptedModelServer server;  // listens on 127.0.0.1 only
    server.push(test_peers::ScriptedReply::text(200, "pinned page"));
    // ".test" is a reserved top-level domain that public DNS does not serve, so the connection
    // depends on the pins.
    auto url = parse_fetch_url("http://web.test:" + std::to_string(server.port()) + "/p");
    ASSERT_TRUE(url);
    const std::vector<IpAddress> pins = {*IpAddress::parse("127.0.0.1"), *IpAddress::parse("127.0.0.2")};
    const auto got = run_curl_fallback(curl_fallback_args(*url, pins), process_env(), async::CancelToken());
    ASSERT_TRUE(got) << "curl tried only the last pinned address";
    EXPECT_EQ(got->body, "pinned page");
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvel::capabilities::web::web_fetch
