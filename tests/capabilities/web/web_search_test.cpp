// The web_search tool against a scripted HTTPS server standing in for Exa and DuckDuckGo.
#include "capabilities/web/web_search_tool.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/web/search_answers.hpp"
#include "capabilities/web/search_client.hpp"
#include "config/offline_state.hpp"
#include "peers/scripted_model_server.hpp"

namespace quorvel::capabilities::web {
namespace {

using test_peers::ScriptedModelServer;
using test_peers::ScriptedReply;

// Binary mode hands over the bytes as stored, without changing line ends. A file that cannot be
// opened gives an empty string, which then shows up as a failing comparison in the test that uses
// it.
std::string search_fixture(const std::string& name) {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/capabilities/web/fixtures/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A TLS server the client trusts through SSL_CERT_FILE, standing for both back ends.
struct SearchPeer {
    // Must stay declared before env: members are initialised in this order, and env asks the
    // server for its certificate file.
    ScriptedModelServer server{test_peers::ServerOptions{.tls = true}};
    EnvSnapshot env = EnvSnapshot::from_map({{"SSL_CERT_FILE", server.ca_file()}});
    async::Runtime runtime;

    // The settings hold a pointer to this object's env, so they must not outlive the peer. Both
    // endpoints are the same server; a test tells the back ends apart by the path they request,
    // /mcp for Exa and /html/ for DuckDuckGo.
    SearchClientSettings client(std::chrono::milliseconds timeout = std::chrono::seconds(25)) const {
        SearchClientSettings settings;
        settings.endpoints.exa = server.url("");
        settings.endpoints.duckduckgo = server.url("");
        settings.env = &env;
        settings.timeout = timeout;
        return settings;
    }

    // Runs one search to its end. Passing client_settings lets a test use a shorter timeout,
    // another endpoint, or settings taken before the server was stopped.
    kernel::ToolResult call(WebSearchSettings settings, const std::string& arguments,
                            std::optional<SearchClientSettings> client_settings = std::nullopt) {
        WebSearchTool tool(std::move(settings), client_settings.value_or(client()));
        kernel::ToolContext context{".", nullptr, async::CancelToken()};
        return runtime.block_on(tool.execute(arguments, context));
    }
};

WebSearchSettings duckduckgo() { return WebSearchSettings{std::nullopt, true}; }
// Without a key the settings stay at their defaults, which select Exa and send no key.
WebSearchSettings exa(std::optional<std::string> key = std::nullopt) {
    WebSearchSettings settings;
    if (key) settings.exa_key = config::Secret(*key);
    return settings;
}

// Puts the process in offline mode "auto" for one test and back to "off" afterwards.
struct AutoOfflineMode {
    // The mode belongs to the whole process, so it is set through an object: the destructor runs
    // even when an ASSERT leaves the test early, and later tests do not inherit a switched state.
    AutoOfflineMode() { config::offline_mode(nullptr, EnvSnapshot::from_map({{"QUORVEL_OFFLINE", "auto"}})); }
    ~AutoOfflineMode() { config::offline_mode(nullptr, EnvSnapshot()); }
};

TEST(WebSearchDuckDuckGo, EightResultsFromTheResultsPageAdvertSkipped) {
    SearchPeer peer;
    peer.server.push(ScriptedReply::text(200, search_fixture("duckduckgo_results.html"), "text/html"));
    const kernel::ToolResult result = peer.call(duckduckgo(), R"({"query":"rust async 文"})");
    ASSERT_FALSE(result.is_error) << result.output;
    // The start is compared in full, which fixes the layout: number and title, then link and
    // snippet indented by three spaces, then a blank line. The query is repeated as it was typed,
    // with its non-ASCII character.
    const std::string expected_start =
        "Search results for \"rust async 文\":\n\n"
        "1. Guide & reference\n   https://docs.example.org/guide/文\n   The async guide — chapter one.\n\n"
        "2. Blog: A &lt; B\n   https://blog.example.com/posts/1\n   Why a < b matters.\n\n"
        "3. Query page\n   https://example.net/q?a=1&b=2\n   Parameters kept.\n\n";
    EXPECT_TRUE(result.output.starts_with(expected_start)) << result.output;
    // The eighth entry ends the output because eight is the default count. The two searches below
    // confirm that the advert took none of the numbers and that the ninth result was left out.
    EXPECT_TRUE(result.output.ends_with("8. Eighth\n   https://eight.example/\n   Snippet eight.\n\n")) << result.output;
    EXPECT_EQ(result.output.find("Buy things"), std::string::npos);
    EXPECT_EQ(result.output.find("Ninth"), std::string::npos);

    const auto requests = peer.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/html/");
    // Form encoding: the spaces become plus signs, and 文 is sent as its three UTF-8 bytes, E6 96
    // 87, each percent-encoded.
    EXPECT_EQ(requests[0].body, "q=rust+async+%E6%96%87");
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].header("user-agent"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko)");
    EXPECT_FALSE(requests[0].header("referer"));
}

TEST(WebSearchDuckDuckGo, ResultCountAndNoResults) {
    SearchPeer peer;
    peer.server.push(ScriptedReply::text(200, search_fixture("duckduckgo_results.html"), "text/html"));
    // Arguments given by position: the query, then the count. A count of 0 is raised to 1, so the
    // output ends after the first result.
    const kernel::ToolResult one = peer.call(duckduckgo(), R"(["q", 0])");
    EXPECT_TRUE(one.output.ends_with("1. Guide & reference\n   https://docs.example.org/guide/文\n   The async guide — "
                                     "chapter one.\n\n"))
        << one.output;

    // A page that loads but lists nothing is an error. The message gives the size of the body,
    // which is computed here so that the page text can be edited freely. The unknown field "other"
    // in the arguments is ignored.
    const std::string empty_page = "<html><body><p>No results.</p></body></html>";
    peer.server.push(ScriptedReply::text(200, empty_page, "text/html"));
    const kernel::ToolResult none = peer.call(duckduckgo(), R"({"query":"zzz","other":true})");
    EXPECT_TRUE(none.is_error);
    EXPECT_EQ(none.output, "web_search: no results for 'zzz' (" + std::to_string(empty_page.size()) + " bytes received)");
}

TEST(WebSearchExa, TextsOfTheFirstDataLineThatHasAny) {
    SearchPeer peer;
    // How the stream is read: the event line is passed over, the first data line has an image but
    // no text, and the second is not JSON. The third has two texts, which are joined by a blank
    // line and become the answer. The line with "late" is not used, since an earlier one already
    // supplied text.
    peer.server.push(ScriptedReply::sse_raw({
        "event: message\n",
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"image\",\"data\":\"x\"}]}}\n",
        "data: not json\n",
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"Title: One\\nURL: "
        "https://one.example\"},{\"type\":\"text\",\"text\":\"Title: Two\"}]}}\n\n",
        "data: {\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"late\"}]}}\n",
    }));
    const kernel::ToolResult result = peer.call(exa("k+y&z=1/é"), R"({"query":"quorvel","max_results":50})");
    ASSERT_FALSE(result.is_error) << result.output;
    EXPECT_EQ(result.output, "Search results for \"quorvel\":\n\nTitle: One\nURL: https://one.example\n\nTitle: Two");

    const auto requests = peer.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The key is percent-encoded byte by byte, é as C3 A9. Left as it is, its & would end the
    // parameter early and its + could be read as a space.
    EXPECT_EQ(requests[0].target, "/mcp?exaApiKey=k%2By%26z%3D1%2F%C3%A9");
    EXPECT_EQ(requests[0].header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // Both sides are parsed before comparing, so member order and spacing do not matter. The 50
    // results asked for are sent as 20, the upper limit.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body),
              nlohmann::json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"web_search_exa",
                                       "arguments":{"query":"quorvel","numResults":20}}})"));
}

TEST(WebSearchExa, AnswersWithoutUsableText) {
    SearchPeer peer;
    // Valid JSON with a text in it, but not on a "data:" line, so it yields no result. The message
    // again reports the number of bytes received.
    const std::string plain_json = R"({"result":{"content":[{"type":"text","text":"plain"}]}})";
    peer.server.push(ScriptedReply::json(200, plain_json));
    const kernel::ToolResult plain = peer.call(exa(), R"({"query":"q"})");
    EXPECT_TRUE(plain.is_error);
    EXPECT_EQ(plain.output, "Exa web search returned no usable results for 'q' (" +
                                std::to_string(plain_json.size()) + " bytes received).");
    // Without a key the request goes to the bare path, with no empty exaApiKey parameter.
    EXPECT_EQ(peer.server.requests().back().target, "/mcp");

    // The first line that has a text decides, even when that text is blank: the "x" on the second
    // line is not used in its place.
    peer.server.push(ScriptedReply::sse_raw({"data: {\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"  \"}]}}\n",
                                             "data: {\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"x\"}]}}\n"}));
    EXPECT_TRUE(peer.call(exa(), R"({"query":"q"})").output.starts_with("Exa web search returned no usable results"));
}

TEST(WebSearch, StatusAnswersOfBothBackEnds) {
    SearchPeer peer;
    // Both back ends share one table because the redirect answer is worded the same for them,
    // while other statuses have a message for each.
    struct Case {
        const char* name;
        WebSearchSettings settings;
        ScriptedReply reply;
        std::string output;
    };
    // 604 characters: the spaces are trimmed first and the rest is cut to 500, so the expected
    // message holds exactly 500 letters and no blank.
    const std::string long_body = "  " + std::string(600, 'e') + "  ";
    // In the 429 row the body is white space and trims to nothing, so the message stops after the
    // query with no dangling colon.
    const Case cases[] = {
        {"exa 301", exa(), ScriptedReply::redirect(301, "https://elsewhere.example/"),
         "web_search: HTTP 301; redirects are disabled for search requests."},
        {"duckduckgo 301", duckduckgo(), ScriptedReply::redirect(301, "https://elsewhere.example/"),
         "web_search: HTTP 301; redirects are disabled for search requests."},
        {"exa 500 with body", exa(), ScriptedReply::text(500, long_body),
         "Exa web search: HTTP 500 for 'q': " + std::string(500, 'e')},
        {"exa 429 without body", exa(), ScriptedReply::text(429, " \n"), "Exa web search: HTTP 429 for 'q'"},
        {"duckduckgo 403", duckduckgo(), ScriptedReply::text(403, "blocked"),
         "web_search: HTTP 403 from DuckDuckGo: blocked"},
    };
    for (const Case& c : cases) {
        peer.server.push(c.reply);
        // The server is shared by the rows and its list of requests keeps growing, so each row
        // compares with the count before its own call. One more request means the call was neither
        // redirected nor repeated.
        const std::size_t before = peer.server.requests().size();
        const kernel::ToolResult result = peer.call(c.settings, R"({"query":"q"})");
        EXPECT_TRUE(result.is_error) << c.name;
        EXPECT_EQ(result.output, c.output) << c.name;
        // No redirect is followed.
        EXPECT_EQ(peer.server.requests().size(), before + 1) << c.name;
    }
}

TEST(WebSearch, FailedSendSwitchesAutoModeOfflineAndNamesOnlyTheHost) {
    SearchPeer peer;
    // Taken while the server still runs, because the settings contain its address. Once it has
    // stopped, nothing listens there and the connection fails.
    SearchClientSettings closed = peer.client();
    peer.server.stop();
    AutoOfflineMode auto_mode;
    // Checks the starting point: if the state were already offline, the switch tested below would
    // prove nothing.
    ASSERT_EQ(config::offline_state(), config::OfflineState::auto_online);

    const kernel::ToolResult result = peer.call(exa("secret-key-123"), R"({"query":"q"})", closed);
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.starts_with("Exa web search could not reach 127.0.0.1 for 'q': ")) << result.output;
    // The key travels in the URL's query, so an error text that quoted the URL would reveal it.
    // Key and path must both be missing; the host is all that is named.
    EXPECT_EQ(result.output.find("secret-key-123"), std::string::npos);
    EXPECT_EQ(result.output.find("/mcp"), std::string::npos);
    EXPECT_EQ(config::offline_state(), config::OfflineState::auto_offline);

    // The process is in the offline state by now, and the message is still the one for a failed
    // request. The reason after the colon depends on the system, so just the start and the final
    // full stop are compared.
    const kernel::ToolResult ddg = peer.call(duckduckgo(), R"({"query":"q"})", closed);
    EXPECT_TRUE(ddg.output.starts_with("web_search: request failed for 'q': ")) << ddg.output;
    EXPECT_TRUE(ddg.output.ends_with(".")) << ddg.output;
}

TEST(WebSearch, ARefusedPlainHttpEndpointIsNoNetworkFailure) {
    SearchPeer peer;
    SearchClientSettings plain = peer.client();
    // The server is alive on this port, so a failure can come from the scheme alone.
    plain.endpoints.exa = "http://127.0.0.1:" + std::to_string(peer.server.port());
    AutoOfflineMode auto_mode;
    const kernel::ToolResult result = peer.call(exa(), R"({"query":"q"})", plain);
    EXPECT_EQ(result.output, "Exa web search could not reach 127.0.0.1 for 'q': only https URLs are allowed");
    // The request was turned down before anything was sent, which says nothing about the network;
    // the state must therefore stay online, unlike after the failed connection in the test before
    // this one.
    EXPECT_EQ(config::offline_state(), config::OfflineState::auto_online);
    EXPECT_TRUE(peer.server.requests().empty());
}

TEST(WebSearch, TheKeyAppearsInNoResult) {
    SearchPeer peer;
    const std::string key = "secret-key-123";
    // A service that echoes the request line back in its error and in its results.
    peer.server.push(ScriptedReply::text(500, "bad request for /mcp?exaApiKey=" + key));
    // The two replies are used up by the two turns of the loop: first an error that quotes the
    // key, then a successful search whose text contains it.
    peer.server.push(ScriptedReply::sse_raw(
        {"data: {\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"you sent " + key + "\"}]}}\n"}));
    for (int i = 0; i < 2; ++i) {
        const kernel::ToolResult result = peer.call(exa(key), R"({"query":"q"})");
        EXPECT_EQ(result.output.find(key), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("<redacted>"), std::string::npos) << result.output;
    }
    // Shows that the key really was sent, so its absence from both results is due to the
    // redaction. It consists of letters, digits and hyphens, which need no encoding, and so
    // appears in the target as written.
    EXPECT_EQ(peer.server.requests().front().target, "/mcp?exaApiKey=" + key);
}

TEST(WebSearch, SlowServerTimesOut) {
    SearchPeer peer;
    ScriptedReply stall;
    stall.stall_before_headers = true;
    peer.server.push(stall);
    // 300 ms in place of the helper's 25 seconds keeps the test short. The timeout is reported in
    // the form used for an unreachable host.
    const kernel::ToolResult result = peer.call(exa(), R"({"query":"q"})", peer.client(std::chrono::milliseconds(300)));
    EXPECT_EQ(result.output, "Exa web search could not reach 127.0.0.1 for 'q': operation timed out");
}

TEST(WebSearch, ABodyCutShortIsAReadFailure) {
    SearchPeer peer;
    // One event-stream reply serves both back ends, because the failure arises while the body is
    // being read, before its format matters. The connection closes in the middle of the first data
    // line.
    for (bool ddg : {false, true}) {
        ScriptedReply cut = ScriptedReply::sse_raw({"data: {\"result\":"});
        cut.cut_after_chunks = ScriptedReply::Cut::close;
        peer.server.push(cut);
        const kernel::ToolResult result = peer.call(ddg ? duckduckgo() : exa(), R"({"query":"q"})");
        EXPECT_TRUE(result.is_error);
        EXPECT_TRUE(result.output.starts_with(ddg ? "web_search: failed to read response: "
                                                  : "Exa web search: failed to read response: "))
            << result.output;
    }
}

TEST(WebSearch, ArgumentErrors) {
    SearchPeer peer;
    // In order: no query, a query that is not a string, a negative count, and text that is not
    // JSON. The reason in the middle differs, so the fixed start and the closing hint are
    // compared.
    for (const char* arguments : {R"({"max_results":3})", R"({"query":7})", R"({"query":"q","max_results":-1})", "nope"}) {
        const kernel::ToolResult result = peer.call(exa(), arguments);
        EXPECT_TRUE(result.is_error) << arguments;
        EXPECT_TRUE(result.output.starts_with("web_search: invalid arguments: ")) << result.output;
        EXPECT_TRUE(result.output.ends_with(". Expected {\"query\":\"...\"}.")) << result.output;
    }
    // One check after the loop covers all four calls: bad arguments are rejected before any
    // request goes out.
    EXPECT_TRUE(peer.server.requests().empty());
}

TEST(WebSearchArgs, ResultCount) {
    // Without a count 8 is used; a given count is held between 1 and 20, so 0 becomes 1, 5 stays
    // and 50 becomes 20.
    EXPECT_EQ(web_search::result_count(std::nullopt), 8u);
    EXPECT_EQ(web_search::result_count(0), 1u);
    EXPECT_EQ(web_search::result_count(5), 5u);
    EXPECT_EQ(web_search::result_count(50), 20u);
}

TEST(WebSearchLinks, RedirectsUnwrappedAndSchemesCompleted) {
    // The uddg parameter holds the real target. It is found in second place too, ends at the next
    // &, and has + turned into a space. Escapes that are not valid hex, such as %zz and a final
    // %2, stay as they are, and the byte FF, which is not UTF-8, becomes the three-byte
    // replacement character. A link without uddg is kept, except that one starting with // gains
    // https:.
    const struct {
        const char* href;
        const char* link;
    } cases[] = {
        {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fdocs%2F%E6%96%87&rut=abc", "https://example.org/docs/文"},
        {"/l/?kh=-1&uddg=https%3A%2F%2Fa.example%2F%3Fq%3Dx+y", "https://a.example/?q=x y"},
        {"/l/?uddg=https%3A%2F%2Fa.example%2F100%zz%2", "https://a.example/100%zz%2"},
        {"/l/?uddg=%FF", "\xEF\xBF\xBD"},
        {"//cdn.example/x", "https://cdn.example/x"},
        {"https://plain.example/", "https://plain.example/"},
        {"/y.js?ad_domain=ads.example", "/y.js?ad_domain=ads.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(web_search::result_link(c.href), c.link) << c.href;
}

TEST(WebSearchSettingsTest, ProviderNamesAndKeys) {
    // Case and surrounding spaces do not matter. A name that is not recognised, or an empty one,
    // is simply not DuckDuckGo and raises no error.
    for (const auto& [name, ddg] : std::initializer_list<std::pair<const char*, bool>>{
             {" DDG ", true}, {"duckduckgo", true}, {"DuckDuckGo", true}, {"bing", false}, {"exa", false}, {"", false}})
        EXPECT_EQ(is_duckduckgo_provider(name), ddg) << name;

    // The environment key wins over the configured one and is kept with its spaces; trimming
    // serves just to decide whether a key is blank. A blank key counts as absent, so the
    // configured one is used, and if that is blank too there is no key at all.
    const EnvSnapshot with_env_key = EnvSnapshot::from_map({{"EXA_API_KEY", " env-key "}});
    const EnvSnapshot blank_env_key = EnvSnapshot::from_map({{"EXA_API_KEY", "  "}});
    EXPECT_EQ(web_search_settings_with_key("exa", "configured", with_env_key).exa_key->expose(), " env-key ");
    EXPECT_EQ(web_search_settings_with_key("exa", "configured", blank_env_key).exa_key->expose(), "configured");
    EXPECT_FALSE(web_search_settings_with_key("exa", "  ", blank_env_key).exa_key);
    EXPECT_TRUE(web_search_settings_with_key(" ddg", std::nullopt, EnvSnapshot()).duckduckgo);
}

TEST(WebSearchClient, BuildsWithTheBrowserIdentity) {
    // The result is a variant that holds something other than a client when building fails, so the
    // test asks which alternative it has.
    const auto built = web_search::build_http_client();
    ASSERT_TRUE(std::holds_alternative<web_search::SearchClient>(built));
    // Catches an accidental change to the browser identity. The full text is compared in the first
    // DuckDuckGo test, where it arrives as a header, so both places change together.
    EXPECT_EQ(web_search::kUserAgent.size(), 86u);
}

}  // namespace
}  // namespace quorvel::capabilities::web
