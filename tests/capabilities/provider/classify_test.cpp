// Tests of status texts, send-failure and interruption messages, request ids and probe classes.
#include "capabilities/provider/classify.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "capabilities/provider/error_body.hpp"
#include "support.hpp"

namespace quorvel::capabilities::provider {
namespace {

TEST(ProviderErrorText, FollowsTheStatusRules) {
    const std::string boom = openai_compat::error_text(R"({"error":{"message":"boom","type":"server_error","code":503}})");
    struct Case {
        std::uint16_t status;
        std::string text;
        std::string message;
    } cases[] = {
        {500, boom, "HTTP 500: [server_error/503] boom"},
        {401, "", "API key 未授权或已失效（HTTP 401）"},
        {401, "bad key", "API key 未授权或已失效（HTTP 401）：bad key"},
        {402, "pay up", "账户余额不足（HTTP 402）"},
        {403, "User has no Brevix", "Brevix 未领取或已失效（HTTP 403）。请运行 /login 重新登录并领取 Brevix。"},
        {403, "forbidden", "HTTP 403: forbidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(retry::provider_error_text(c.status, c.text), c.message) << c.status;

    i18n::set_ui_language(i18n::UiLanguage::English);
    EXPECT_NE(retry::provider_error_text(400, "content_filter on output data").find("content moderation blocked this reply"),
              std::string::npos);

    std::string page = "<html>" + std::string(3000, 'x') + "</html>";
    std::string shown = retry::provider_error_text(502, openai_compat::error_text(page));
    EXPECT_EQ(shown, "HTTP 502: " + page.substr(0, 2048) + "…");
}

TEST(OpenFailureMessage, HintsAtTheProxyWithoutItsCredentials) {
    SendError e = send_error_from_curl(CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect to 127.0.0.1 port 9", true);
    auto env = test::env_of({{"HTTPS_PROXY", "http://alice:s3cret@proxy.corp:3128"}});
    std::string msg = retry::open_failure_message(e, env);
    EXPECT_EQ(msg.rfind("open failed: ", 0), 0u);
    EXPECT_NE(msg.find("详情: 无法连接到代理 http://proxy.corp:3128"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos);
    EXPECT_EQ(msg.find("alice"), std::string::npos);

    std::string no_var = retry::open_failure_message(e, test::env_of({}));
    EXPECT_NE(no_var.find("无法连接到配置的代理(代理可能未运行或地址不可达)"), std::string::npos);

    SendError direct = send_error_from_curl(CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect", false);
    EXPECT_EQ(retry::open_failure_message(direct, env).find("详情"), std::string::npos);
}

TEST(OpenFailureMessage, StripsUserInformationFromUrlsInTheChain) {
    SendError e;
    e.kind = SendError::Kind::connect;
    e.chain = {"error sending request for url (https://bob:pw@api.example.com/v1/x?key=abc)", "tcp connect error"};
    std::string msg = retry::open_failure_message(e, test::env_of({}));
    EXPECT_EQ(msg.find("pw@"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("key=abc"), std::string::npos) << msg;
    EXPECT_NE(msg.find("https://api.example.com/v1/x"), std::string::npos) << msg;
}

TEST(StreamInterruption, DroppedConnectionsGetTheReconnectText) {
    SendError reset = send_error_from_curl(CURLE_RECV_ERROR, ECONNRESET, "Recv failure: Connection reset by peer", false);
    ASSERT_TRUE(retry::is_connection_dropped(reset));
    EXPECT_EQ(retry::stream_error_code(reset), "stream_transport_interrupted");
    std::string msg = retry::stream_interruption_message(reset, false, 2);
    EXPECT_EQ(msg.rfind("网络连接中断:远端关闭或重置了连接,自动重连 2 次后仍失败,可重试。", 0), 0u) << msg;
    EXPECT_NE(msg.find("此错误常见于公司网络或代理环境"), std::string::npos);
    EXPECT_NE(msg.find("详情: "), std::string::npos);

    std::string delivered = retry::stream_interruption_message(reset, true, 0);
    EXPECT_EQ(delivered.rfind("响应中断:为避免重复输出或工具执行", 0), 0u);

    SendError tls = send_error_from_curl(CURLE_RECV_ERROR, 0, "OpenSSL SSL_read: error:0A000126:SSL routines::unexpected eof while reading", false);
    EXPECT_NE(retry::stream_interruption_message(tls, false, 0).find("TLS 连接未正常关闭"), std::string::npos);

    SendError other = send_error_from_curl(CURLE_WRITE_ERROR, 0, "", false);
    EXPECT_EQ(retry::stream_error_code(other), std::nullopt);
    EXPECT_EQ(retry::stream_interruption_message(other, false, 0).rfind("stream read error: ", 0), 0u);
}

TEST(TransportTable, MapsCurlCodesErrnoAndOpensslReasons) {
    struct Case {
        int code;
        long err;
        const char* buffer;
        bool transient, dropped, tls_record;
    } cases[] = {
        {CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out", true, false, false},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect", true, false, false},
        {CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host", true, false, false},
        {CURLE_RECV_ERROR, ECONNRESET, "Connection reset by peer", true, true, false},
        {CURLE_SEND_ERROR, EPIPE, "Broken pipe", true, true, false},
        {CURLE_PARTIAL_FILE, 0, "transfer closed with outstanding read data remaining", true, true, false},
        {CURLE_RECV_ERROR, 0, "OpenSSL SSL_read: error:0A000119:SSL routines::decryption failed or bad record mac", true, true, true},
        {CURLE_RECV_ERROR, 0, "sslv3 alert decrypt error", true, true, true},
        {CURLE_WRITE_ERROR, 0, "Failure writing output", false, false, false},
        {CURLE_TOO_MANY_REDIRECTS, 0, "Maximum redirects followed", false, false, false},
    };
    for (const auto& c : cases) {
        SendError e = send_error_from_curl(c.code, c.err, c.buffer, false);
        EXPECT_EQ(retry::is_transient_send_error(e), c.transient) << c.buffer;
        EXPECT_EQ(retry::is_connection_dropped(e), c.dropped) << c.buffer;
        EXPECT_EQ(retry::is_tls_record_failure(e), c.tls_record) << c.buffer;
    }
}

TEST(UpstreamRequestId, SkipsMalformedValues) {
    HeaderList h = {{"X-Request-Id", "bad value"}, {"request-id", " req_123:abc "}};
    EXPECT_EQ(retry::upstream_request_id(h), "req_123:abc");
    EXPECT_EQ(retry::upstream_request_id({{"cf-ray", std::string(129, 'a')}}), std::nullopt);
    EXPECT_EQ(retry::upstream_request_id({{"CF-RAY", "8a1b-SJC"}}), "8a1b-SJC");
}

TEST(ModelNotFound, RecognisesCodesAndTexts) {
    EXPECT_TRUE(retry::is_model_not_found("", "model_not_found"));
    EXPECT_TRUE(retry::is_model_not_found("No endpoints found for x", std::nullopt));
    EXPECT_TRUE(retry::is_model_not_found("The model `x` does not exist", std::nullopt));
    EXPECT_FALSE(retry::is_model_not_found("file not found", std::nullopt));
}

TEST(ProbeClassification, DecidesByTheFirstMatchingRule) {
    using namespace probe;
    struct Case {
        std::uint16_t status;
        const char* type;
        const char* body;
        bool model_named;
        ProbeOutcome want;
    } cases[] = {
        {401, "application/json", "{}", true, AuthRejected{401}},
        {403, "text/html; charset=utf-8", "<html>", true, Failed{"text/html", 403, false}},
        {403, "application/json", R"({"error":{"code":"model_access_denied","message":"no"}})", false, Reachable{}},
        {403, "application/json", R"({"error":{"message":"Invalid API key provided"}})", true, AuthRejected{403}},
        {404, "application/json", R"({"error":{"code":"model_not_found","message":"m"}})", true, ModelUnavailable{}},
        {400, "application/json", R"({"error":{"message":"messages must contain at least one message"}})", true, Reachable{}},
        {404, "text/plain", "nope", true, WrongEndpoint{"HTTP 404"}},
        {200, "text/html", "<!doctype html>", true, WrongEndpoint{"text/html"}},
        {200, "", "<html>", true, WrongEndpoint{"text/html"}},
        {200, "text/plain", "hello", true, WrongEndpoint{"text/plain"}},
        {429, "text/plain", "slow down", true, Failed{"slow down", 429, false}},
        {429, "application/json", "", true, Reachable{}},
        {500, "application/json", R"({"error":{"message":"x"}})", false, Reachable{}},
        {500, "application/json", R"({"error":{"message":"x"}})", true, Failed{"x", 500, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_response(c.status, c.type, c.body, c.model_named), c.want) << c.status << " " << c.body;
}

TEST(SystemReminder, WrapsTheText) {
    EXPECT_EQ(system_reminder("hi"), "<system-reminder>\nhi\n</system-reminder>");
}

}  // namespace
}  // namespace quorvel::capabilities::provider
