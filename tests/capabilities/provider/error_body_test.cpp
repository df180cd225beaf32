// Tests of the error-body readers, display URLs and version-path hints.
#include "capabilities/provider/error_body.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvel::capabilities::provider::openai_compat {
namespace {

using nlohmann::json;

TEST(ErrorObjectText, PrefixesTypeAndCode) {
    struct Case {
        const char* object;
        const char* text;
    } cases[] = {
        {R"({"message":" boom ","type":"server_error","code":"overloaded"})", "[server_error/overloaded] boom"},
        {R"({"code":429})", "[429] "},
        {R"({"message":"m","type":"t"})", "[t] m"},
        {R"({"message":"m","type":"","code":""})", "m"},
        {R"({"message":7})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_object_text(json::parse(c.object)), c.text) << c.object;
}

TEST(ErrorText, PicksDetailThenErrorThenMessageThenRawBody) {
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {R"({"error":"  plain words  "})", "plain words"},
        {R"({"detail":{"message":"d"},"error":{"message":"e"}})", "d"},
        {R"({"error":{"message":"boom","type":"server_error","code":503}})", "[server_error/503] boom"},
        {R"({"message":"root","code":"x"})", "[x] root"},
        {R"({"other":1})", R"({"other":1})"},
        {"not json at all", "not json at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.body), c.text) << c.body;
}

TEST(ErrorText, CutsLongBodiesAtACharacterBoundary) {
    std::string body(2047, 'a');
    body += "é";  // two bytes straddling the 2,048-byte limit
    body += std::string(3000, 'b');
    std::string text = error_text(body);
    EXPECT_EQ(text, std::string(2047, 'a') + "…");

    std::string plain(5000, 'z');
    EXPECT_EQ(error_text(plain), std::string(2048, 'z') + "…");
}

TEST(ErrorStatus, ReadsCodesInTheHttpRange) {
    EXPECT_EQ(error_status(json::parse(R"({"code":429})")), 429);
    EXPECT_EQ(error_status(json::parse(R"({"code":" 503 "})")), 503);
    EXPECT_EQ(error_status(json::parse(R"({"code":1234})")), std::nullopt);
    EXPECT_EQ(error_status(json::parse(R"({"code":-1})")), std::nullopt);
    EXPECT_EQ(error_status(json::parse(R"({"code":"abc"})")), std::nullopt);
}

TEST(BodyErrorCode, PrefersErrorThenDetailThenRootCode) {
    EXPECT_EQ(body_error_code(json::parse(R"({"error":{"code":"model_not_found"},"code":"x"})")), "model_not_found");
    EXPECT_EQ(body_error_code(json::parse(R"({"error":{"type":"invalid_request_error"}})")), "invalid_request_error");
    EXPECT_EQ(body_error_code(json::parse(R"({"detail":{"code":42}})")), "42");
    EXPECT_EQ(body_error_code(json::parse(R"({"code":"root"})")), "root");
    EXPECT_EQ(body_error_code_of_text("<html>"), std::nullopt);
}

TEST(ContentFilterMessage, ChoosesTheDirection) {
    auto reply = content_filter_message("CONTENT_FILTER: output data may contain inappropriate content");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->direction, FilterDirection::reply);
    std::string text = content_filter_text(*reply, i18n::UiLanguage::English);
    EXPECT_NE(text.find("this reply (it judged the model's output"), std::string::npos);
    EXPECT_NE(text.find("Original error: CONTENT_FILTER: output data"), std::string::npos);

    auto request = content_filter_message("data_inspection_failed: input data");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->direction, FilterDirection::request);
    EXPECT_NE(content_filter_text(*request, i18n::UiLanguage::English)
                  .find("blocked this request (it judged what was sent may contain inappropriate content) — "),
              std::string::npos);
    auto exchange = content_filter_message("输入 不安全或敏感内容");
    ASSERT_TRUE(exchange);
    EXPECT_NE(content_filter_text(*exchange, i18n::UiLanguage::Chinese).find("拦截了这次对话内容，"), std::string::npos);
    EXPECT_FALSE(content_filter_message("rate limited"));
}

TEST(DisplayUrl, DropsCredentialsQueryAndFragment) {
    EXPECT_EQ(display_url("https://user:secret@api.example.com/v1/chat/completions?key=abc#x"),
              "https://api.example.com/v1/chat/completions");
    EXPECT_EQ(display_url("not a url?key=1"), "not a url");
}

TEST(BaseUrlHint, SuggestsAVersionPathOnlyWhenMissing) {
    EXPECT_EQ(base_url_hint("https://gw.example.com/api/chat/completions"), "https://gw.example.com/api/v1");
    EXPECT_EQ(base_url_hint("https://gw.example.com/responses"), "https://gw.example.com/v1");
    EXPECT_EQ(base_url_hint("https://open.example.com/api/paas/v4/chat/completions"), std::nullopt);
    EXPECT_EQ(base_url_hint("nonsense"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::capabilities::provider::openai_compat
