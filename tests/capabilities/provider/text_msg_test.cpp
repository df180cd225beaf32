// The provider's catalogue texts in both languages: optional pieces and the server's answer.
#include "capabilities/provider/text_msg.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::provider {
namespace {

using i18n::UiLanguage;

TEST(ProviderTexts, AddressMissingPieces) {
    // Stops without punctuation because the optional suggestion follows directly; the first two
    // cases differ only in what comes after it.
    const std::string base =
        "The request address does not exist (HTTP 404): POST https://gw.example/chat/completions. The base_url is most "
        "likely wrong, usually missing its version path (such as /v1 or /v4)";
    // The server's answer is passed with blanks and a line break around it and must appear
    // trimmed.
    EXPECT_EQ(address_missing_text(404, "https://gw.example/chat/completions", "https://gw.example/v1", "  not here \n",
                                   UiLanguage::English),
              base + " — try https://gw.example/v1; check this provider's base_url. The server said: not here");
    // Without a suggestion the `try` piece goes away together with its dash. An answer of nothing
    // but white space counts as none, so its sentence is dropped as well and the text closes with
    // a full stop.
    EXPECT_EQ(address_missing_text(404, "https://gw.example/chat/completions", std::nullopt, " \t", UiLanguage::English),
              base + "; check this provider's base_url.");
    // Uses the other status and one-letter arguments, which makes it plain where each one lands in
    // the Chinese sentence.
    EXPECT_EQ(address_missing_text(405, "u", "h", "x", UiLanguage::Chinese),
              "请求地址不存在（HTTP 405）：POST u。多半是 base_url 不对，常见是少了版本路径（如 /v1、/v4），可以试试 h；"
              "请检查这个 provider 的 base_url。服务端返回：x");
}

TEST(ProviderTexts, ModelUnusableAndAuthExpired) {
    const std::string en = model_unusable_text(404, " gone ", UiLanguage::English);
    // `rfind` with position 0 can match only at the very start, so it is a prefix check. Only the
    // head and the tail are fixed; the wording between them may change without breaking the test.
    EXPECT_EQ(en.rfind("This model cannot be used right now (HTTP 404): the server has no endpoint for it", 0), 0u);
    const std::string tail = "Switch with /model. The server said: gone";
    // The lengths are subtracted unsigned: a text shorter than the tail would make `substr` throw
    // instead of comparing unequal.
    EXPECT_EQ(en.substr(en.size() - tail.size()), tail);
    // An empty answer leaves out the server's sentence, so the advice to change the model is the
    // last thing said. Sizes are in bytes, which works for Chinese since both pieces consist of
    // whole characters.
    const std::string zh = model_unusable_text(404, "", UiLanguage::Chinese);
    const std::string zh_head = "这个模型现在用不了（HTTP 404）";
    const std::string zh_tail = "用 /model 换一个模型。";
    EXPECT_EQ(zh.substr(0, zh_head.size()), zh_head);
    EXPECT_EQ(zh.substr(zh.size() - zh_tail.size()), zh_tail);
    EXPECT_EQ(auth_expired_text(UiLanguage::English), "Authentication expired — please run /login to sign in again");
    EXPECT_EQ(auth_expired_text(UiLanguage::Chinese), "认证已过期，请执行 /login 重新登录");
}

TEST(ProviderTexts, ContentFilterChoosesWhatWasBlocked) {
    struct Case {
        // The direction selects two pieces, what was blocked and the second advice, while the
        // frame around them is the same for all three.
        FilterDirection direction;
        const char* what;
        const char* advice;
    };
    const Case cases[] = {
        {FilterDirection::request, "this request (it judged what was sent may contain inappropriate content)",
         "remove or reword what may have been misjudged (long logs, sensitive terms) and send again"},
        {FilterDirection::reply, "this reply (it judged the model's output may contain inappropriate content)",
         "rephrase, or ask it not to paste whole files, configs or logs"},
        {FilterDirection::exchange, "this exchange", "rephrase, or remove what may have been misjudged and send again"},
    };
    for (const auto& c : cases) {
        // The original error contains `{0}` on purpose: it has to come out unchanged, so text that
        // was filled in may not be searched for placeholders again.
        EXPECT_EQ(content_filter_text({c.direction, "E|{0}"}, UiLanguage::English),
                  std::string("The model provider's content moderation blocked ") + c.what +
                      " — the provider's call, not an quorvel error. You can: 1) simply send it again (the model "
                      "words it differently each time, and it often passes); 2) " +
                      c.advice + "; 3) use /model to switch to a model from another provider. Original error: E|{0}");
    }
}

}  // namespace
}  // namespace quorvel::capabilities::provider
