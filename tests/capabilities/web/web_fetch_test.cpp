// web_fetch against the scripted server on loopback: the guard and resolver seams admit only it.
#include "capabilities/web/web_fetch_tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/async/runtime.hpp"
#include "capabilities/web/render_page.hpp"
#include "peers/scripted_model_server.hpp"

namespace quorvel::capabilities::web::web_fetch {
namespace {

using test_peers::ScriptedModelServer;
using test_peers::ScriptedReply;

// Names that resolve to the scripted server only through the seam: a connection to them proves
// the request went to the pinned address.
HostResolver loopback_names() {
    // The port is ignored, since an address is all that is asked for. The error text matters: the
    // tool quotes it after "DNS resolution failed for", and the test of refused URLs compares it.
    return [](const std::string& host, std::uint16_t) -> Result<std::vector<IpAddress>> {
        if (host == "web.test" || host == "localhost") return std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 1)};
        return Error(ErrorKind::not_found, "Name or service not known");
    };
}

std::optional<std::string> admit_loopback_server(const IpAddress& address) {
    if (address == IpAddress::v4(127, 0, 0, 1)) return std::nullopt;
    return check_public_address(address);
}

// Runs the tool to completion on a runtime of its own. gtest builds a new fixture for each test
// and fetch() a new tool for each call, so no state passes from one test to the next except
// through the process environment that seams_for() copies.
class WebFetchLoopback : public ::testing::Test {
protected:
    // Pass a TLS server to make its certificate authority trusted; without one the environment is
    // the process's own. The guard and the resolver are replaced in both cases.
    FetchSeams seams_for(const ScriptedModelServer* tls_server = nullptr) {
        FetchSeams seams;
        seams.resolver = loopback_names();
        seams.guard = admit_loopback_server;
        EnvSnapshot::Overrides overrides;
        if (tls_server) {
            // The authority is given under both names because the curl command, which the tool may
            // start as a fallback, reads CURL_CA_BUNDLE for its trusted certificates.
            overrides.emplace("SSL_CERT_FILE", tls_server->ca_file());
            overrides.emplace("CURL_CA_BUNDLE", tls_server->ca_file());
        }
        // The overrides are laid over the process environment instead of replacing it, so PATH
        // survives and the fallback can find curl.
        seams.env = process_env().with(overrides);
        return seams;
    }

    // block_on waits for the tool's result, so when this returns the requests recorded by the
    // server can be examined at once.
    kernel::ToolResult fetch(const FetchSeams& seams, const std::string& arguments) {
        WebFetchTool tool(seams);
        kernel::ToolContext context;
        context.call_id = "call-1";
        return runtime_.block_on(tool.execute(arguments, context));
    }

    // Nothing is escaped: the URL must hold no quote or backslash, and extra, when given, must
    // begin with its own comma, as in ,"max_chars":10.
    static std::string url_args(const std::string& url, const std::string& extra = "") {
        return "{\"url\":\"" + url + "\"" + extra + "}";
    }

    async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
};

std::string page_url(const ScriptedModelServer& server, const std::string& path, const std::string& host = "web.test",
                     const std::string& scheme = "http") {
    // The port comes from the running server, so expected messages have to be built with this
    // function too instead of being written out.
    return scheme + "://" + host + ":" + std::to_string(server.port()) + path;
}

TEST_F(WebFetchLoopback, PlainAndTlsPagesGoToThePinnedAddress) {
    ScriptedModelServer plain;
    // Replies are queued before the fetch that uses them and are handed out in the order they were
    // pushed.
    plain.push(ScriptedReply::text(200, "hello from the page"));
    const auto got = fetch(seams_for(), url_args(page_url(plain, "/page")));
    EXPECT_FALSE(got.is_error) << got.output;
    EXPECT_NE(got.output.find("hello from the page"), std::string::npos) << got.output;
    EXPECT_EQ(got.call_id, "call-1");
    const auto requests = plain.requests();
    // ASSERT, because the next line indexes the list. Exactly one request also shows that the page
    // came from the first attempt, without the curl fallback.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/page");
    EXPECT_EQ(request.header("User-Agent"), std::optional<std::string>(std::string(kFetchUserAgent)));

    ScriptedModelServer secure(test_peers::ServerOptions{.tls = true});
    secure.push(ScriptedReply::text(200, "over tls"));
    // TLS checks the certificate against the host in the URL, so the name used here has to be one
    // the server's certificate covers.
    const auto tls = fetch(seams_for(&secure), url_args(page_url(secure, "/s", "localhost", "https")));
    EXPECT_FALSE(tls.is_error) << tls.output;
    EXPECT_NE(tls.output.find("over tls"), std::string::npos) << tls.output;
    ASSERT_EQ(secure.requests().size(), 1u);
    // A recorded TLS version shows that a handshake took place and the page did not travel over
    // plain HTTP.
    EXPECT_FALSE(secure.requests()[0].tls_version.empty());
}

TEST_F(WebFetchLoopback, FiveRedirectsAreFollowedAndTheSixthFails) {
    ScriptedModelServer server;
    // The statuses alternate, 302 for odd i and 301 for even, and the targets are bare paths, so
    // each must be resolved against the URL that sent it. The chain runs /start, /r1 and so on to
    // /r5, whose request receives the page pushed next.
    for (int i = 1; i <= 5; ++i) server.push(ScriptedReply::redirect(i % 2 ? 302 : 301, "/r" + std::to_string(i)));
    server.push(ScriptedReply::text(200, "arrived"));
    const auto five = fetch(seams_for(), url_args(page_url(server, "/start")));
    EXPECT_FALSE(five.is_error) << five.output;
    EXPECT_NE(five.output.find("arrived"), std::string::npos);
    EXPECT_NE(five.output.find(page_url(server, "/r5")), std::string::npos) << "the final URL is the one shown";

    ScriptedModelServer endless;
    // With six redirects the sixth request, for /r5, is answered with a redirect to /r6, and that
    // hop is refused. The message therefore names /r5, the server has seen six requests, and the
    // page queued last stays unread.
    for (int i = 1; i <= 6; ++i) endless.push(ScriptedReply::redirect(307, "/r" + std::to_string(i)));
    endless.push(ScriptedReply::text(200, "never read"));
    const auto six = fetch(seams_for(), url_args(page_url(endless, "/start")));
    EXPECT_TRUE(six.is_error);
    EXPECT_EQ(six.output, "web_fetch: too many redirects (>5) from " + page_url(endless, "/r5"));
    EXPECT_EQ(endless.requests().size(), 6u);
}

TEST_F(WebFetchLoopback, RedirectAnswersThatEndTheCall) {
    ScriptedModelServer server;
    // The first hop is admitted, but the target of a redirect passes the guard again before
    // anything connects to it. The literal address needs no resolver, and the refusal names the
    // range it falls in.
    server.push(ScriptedReply::redirect(302, "http://10.0.0.5/admin"));
    const auto private_hop = fetch(seams_for(), url_args(page_url(server, "/go")));
    EXPECT_TRUE(private_hop.is_error);
    EXPECT_EQ(private_hop.output,
              "web_fetch blocked: refusing to connect to 10.0.0.5 (private network) — SSRF protection");

    // A redirect status without a Location header leaves nothing to follow, so it is reported like
    // any other failing status.
    ScriptedReply no_location;
    no_location.status = 302;
    no_location.chunked = false;
    server.push(no_location);
    const auto bare = fetch(seams_for(), url_args(page_url(server, "/moved")));
    EXPECT_TRUE(bare.is_error);
    EXPECT_EQ(bare.output, "web_fetch: HTTP 302 from " + page_url(server, "/moved"));

    server.push(ScriptedReply::redirect(301, "http://bad host/"));
    const auto bad = fetch(seams_for(), url_args(page_url(server, "/bad")));
    EXPECT_TRUE(bad.is_error);
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test. The rest of the message is the URL parser's own reason, which is left open here.
    EXPECT_EQ(bad.output.rfind("web_fetch: bad redirect target `http://bad host/` from " + page_url(server, "/bad") + ": ",
                               0),
              0u)
        << bad.output;

    server.push(ScriptedReply::text(404, "missing"));
    const auto missing = fetch(seams_for(), url_args(page_url(server, "/nope")));
    EXPECT_EQ(missing.output, "web_fetch: HTTP 404 from " + page_url(server, "/nope"));
}

TEST_F(WebFetchLoopback, ABodyPastTwoMebibytesIsCutThere) {
    ScriptedModelServer server;
    // A body of 3 MiB, one more than the tool keeps.
    ScriptedReply big = ScriptedReply::oversized(3 * 1024 * 1024);
    // As plain text the body reaches the output unconverted, so its bytes can be counted there.
    big.headers = {{"Content-Type", "text/plain"}};
    server.push(big);
    const auto got = fetch(seams_for(), url_args(page_url(server, "/big")));
    // The message is shortened because the whole output would put two megabytes into the test log.
    EXPECT_FALSE(got.is_error) << got.output.substr(0, 200);
    // Together the two searches fix the cut exactly: a run of kMaxBodyBytes is present and a run
    // one longer is not. The note about the exceeded size is checked separately, as a cut body is
    // still a success.
    const std::string kept(kMaxBodyBytes, 'x');
    EXPECT_NE(got.output.find(kept), std::string::npos);
    EXPECT_EQ(got.output.find(kept + "x"), std::string::npos);
    EXPECT_NE(got.output.find("Response exceeded"), std::string::npos);
}

TEST_F(WebFetchLoopback, ABodyCutByTheServerFailsMidStream) {
    ScriptedModelServer server;
    ScriptedReply cut = ScriptedReply::text(200, "partial");
    cut.chunked = true;  // the body never reaches its last chunk
    // The connection is reset after the headers and part of the body have been sent, so the
    // failure belongs to reading the body. It has its own wording, different from the "failed to
    // fetch" message for a request that got no answer.
    cut.cut_after_chunks = ScriptedReply::Cut::reset;
    server.push(cut);
    const auto got = fetch(seams_for(), url_args(page_url(server, "/cut")));
    EXPECT_TRUE(got.is_error);
    EXPECT_EQ(got.output.rfind("web_fetch: failed mid-stream for " + page_url(server, "/cut") + ": ", 0), 0u)
        << got.output;
}

TEST_F(WebFetchLoopback, TheRealGuardRefusesLoopbackWithoutConnecting) {
    ScriptedModelServer server;
    server.push(ScriptedReply::text(200, "must not be read"));
    // Default seams mean the real resolver and the real guard, in contrast to the tests that call
    // seams_for().
    const auto literal = fetch(FetchSeams{}, url_args("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    EXPECT_TRUE(literal.is_error);
    EXPECT_EQ(literal.output,
              "web_fetch blocked: refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8) — SSRF protection");
    // A name is resolved by the system and its answer guarded the same way.
    const auto named = fetch(FetchSeams{}, url_args("http://localhost:" + std::to_string(server.port()) + "/"));
    EXPECT_TRUE(named.is_error);
    EXPECT_EQ(named.output.rfind("web_fetch blocked: refusing to connect to ", 0), 0u) << named.output;
    // No accepted connection shows that both refusals came before a socket was opened; an error
    // message alone would not prove that.
    EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(WebFetchLoopback, CurlRecoversAHopWhoseRequestCouldNotBeSent) {
    ScriptedModelServer server;
    ScriptedReply silent;
    // The first request is accepted but gets no headers, so it can end only by timing out. The
    // second reply is then there for curl's request.
    silent.stall_before_headers = true;
    server.push(silent);
    server.push(ScriptedReply::text(200, "rescued by curl"));
    FetchSeams seams = seams_for();
    // A short limit, so that the first attempt gives up quickly and the test does not wait for the
    // normal timeout.
    seams.total_timeout = std::chrono::milliseconds(400);
    const auto got = fetch(seams, url_args(page_url(server, "/slow")));
    EXPECT_FALSE(got.is_error) << got.output;
    EXPECT_NE(got.output.find("rescued by curl"), std::string::npos) << got.output;
    const auto requests = server.requests();
    // Two requests: the stalled one and curl's. The second must carry the same User-Agent, so a
    // site sees one identity whichever path is taken.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("User-Agent"), std::optional<std::string>(std::string(kFetchUserAgent)));
}

TEST_F(WebFetchLoopback, WhenCurlFailsTooTheFirstErrorsCausesAreReported) {
    struct Case {
        const char* name;
        // The reply for curl's request; it is empty in the row where curl cannot be started and no
        // second request comes.
        std::optional<ScriptedReply> second;
        bool curl_on_path;
    };
    // A 500 and an empty 200 both count as a failed fallback, and so does a curl that cannot be
    // found. The three rows expect the same form of message, built from the first attempt's error
    // and not from curl's.
    const std::vector<Case> cases = {
        {"curl gets a 500", ScriptedReply::text(500, "broken"), true},
        {"curl gets an empty 200", ScriptedReply::text(200, ""), true},
        {"curl is missing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        ScriptedModelServer server;
        ScriptedReply silent;
        silent.stall_before_headers = true;
        server.push(silent);
        if (c.second) server.push(*c.second);
        FetchSeams seams = seams_for();
        seams.total_timeout = std::chrono::milliseconds(300);
        // Replacing PATH hides curl from the tool, while the rest of the environment set up by
        // seams_for() stays in place.
        if (!c.curl_on_path) seams.env = seams.env->with({{"PATH", "/nonexistent-dir"}});
        const auto got = fetch(seams, url_args(page_url(server, "/x")));
        EXPECT_TRUE(got.is_error) << c.name;
        const std::string head = "web_fetch: failed to fetch " + page_url(server, "/x") + ": ";
        const std::string tail = " (curl fallback also failed or curl is unavailable)";
        EXPECT_EQ(got.output.rfind(head, 0), 0u) << c.name << ": " << got.output;
        // This must stop the test when it fails: the sizes are unsigned, and for a shorter output
        // the subtractions below would wrap round to huge positions. Strictly greater also means
        // that the detail between head and tail is not empty.
        ASSERT_GT(got.output.size(), head.size() + tail.size()) << c.name;
        EXPECT_EQ(got.output.substr(got.output.size() - tail.size()), tail) << c.name;
        // the send error and at least one cause, joined by ": "
        const std::string detail = got.output.substr(head.size(), got.output.size() - head.size() - tail.size());
        EXPECT_NE(detail.find(": "), std::string::npos) << c.name << ": " << detail;
    }
}

TEST_F(WebFetchLoopback, ArgumentsAndUrlsRefusedBeforeAnyRequest) {
    // The rows fail at successive stages: reading the arguments, parsing the URL, its scheme, its
    // address and its name. A row that ends in ": " leaves the reason open. The max_chars row has
    // the unusable URL "x" as well, yet reports the arguments, which are read first. The array row
    // shows that arguments may also be given by position.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "web_fetch: invalid arguments: missing field `url`. Expected {\"url\":\"https://...\"}."},
        {"{\"url\": 5}", "web_fetch: invalid arguments: "},
        {"{\"url\":\"x\",\"max_chars\":-1}", "web_fetch: invalid arguments: "},
        {"{\"url\":\"no scheme here\"}", "web_fetch: invalid URL: "},
        {"{\"url\":\"ftp://example.com/f\"}",
         "web_fetch blocked: scheme `ftp` not allowed — only http(s) URLs can be fetched"},
        {"[\"http://[::1]:8080/\"]", "web_fetch blocked: refusing to connect to ::1 (loopback ::1) — SSRF protection"},
        {"{\"url\":\"http://nowhere.test/\"}",
         "web_fetch blocked: DNS resolution failed for `nowhere.test`: Name or service not known"},
    };
    for (const auto& [arguments, want] : cases) {
        const auto got = fetch(seams_for(), arguments);
        EXPECT_TRUE(got.is_error) << arguments;
        EXPECT_EQ(got.output.rfind(want, 0), 0u) << arguments << " -> " << got.output;
    }
}

}  // namespace
}  // namespace quorvel::capabilities::web::web_fetch
