// Renders the provider's catalogue messages in English or Chinese.
#include "capabilities/provider/text_msg.hpp"

#include <atomic>
#include <string_view>

#include "capabilities/provider/detail/text_util.hpp"

namespace quorvel::capabilities::provider {
namespace {

std::atomic<MessageLanguage> g_language{MessageLanguage::english};

struct FilterTexts {
    std::string_view what_en, advice_en, what_zh, advice_zh;
};

constexpr FilterTexts kFilterTexts[] = {
    {"this request (it judged what was sent may contain inappropriate content)",
     "remove or reword what may have been misjudged (long logs, sensitive terms) and send again",
     "这次请求（判定发送的内容可能包含不当内容）",
     "去掉或改写可能被误判的内容（如大段日志、敏感字词）后再发"},
    {"this reply (it judged the model's output may contain inappropriate content)",
     "rephrase, or ask it not to paste whole files, configs or logs",
     "这次回复（判定模型的输出可能包含不当内容）", "换个说法，或让它别整段贴出原文、配置、日志"},
    {"this exchange", "rephrase, or remove what may have been misjudged and send again", "这次对话内容",
     "换个说法，或去掉可能被误判的内容后再发"},
};

std::string server_piece(const std::string& text, MessageLanguage lang) {
    std::string t{detail::trim(text)};
    if (t.empty()) return {};
    return (lang == MessageLanguage::english ? " The server said: " : "服务端返回：") + t;
}

const std::string& arg(const TextMsg& m, std::size_t i) {
    static const std::string empty;
    return i < m.args.size() ? m.args[i] : empty;
}

}  // namespace

void set_message_language(MessageLanguage language) { g_language.store(language); }
MessageLanguage message_language() { return g_language.load(); }

TextMsg auth_expired_msg() { return {10, {}}; }
TextMsg address_missing_msg(std::uint16_t status, std::string url_shown, std::string hint,
                            std::string server_text) {
    return {11, {std::to_string(status), std::move(url_shown), std::move(hint), std::move(server_text)}};
}
TextMsg model_unusable_msg(std::uint16_t status, std::string server_text) {
    return {12, {std::to_string(status), std::move(server_text)}};
}
TextMsg content_filter_msg(FilterDirection direction, std::string error_text) {
    return {14, {std::to_string(static_cast<int>(direction)), std::move(error_text)}};
}

std::string hint_piece(const std::string& hint, MessageLanguage lang) {
    if (hint.empty()) return {};
    return (lang == MessageLanguage::english ? " — try " : "，可以试试 ") + hint;
}

std::string tr_text(const TextMsg& msg) { return tr_text(msg, message_language()); }

std::string tr_text(const TextMsg& m, MessageLanguage lang) {
    const bool en = lang == MessageLanguage::english;
    switch (m.id) {
    case 10:
        return en ? "Authentication expired — please run /login to sign in again" : "认证已过期，请执行 /login 重新登录";
    case 11:
        if (en)
            return "The request address does not exist (HTTP " + arg(m, 0) + "): POST " + arg(m, 1) +
                   ". The base_url is most likely wrong, usually missing its version path (such as /v1 or /v4)" +
                   hint_piece(arg(m, 2), lang) + "; check this provider's base_url." + server_piece(arg(m, 3), lang);
        return "请求地址不存在（HTTP " + arg(m, 0) + "）：POST " + arg(m, 1) +
               "。多半是 base_url 不对，常见是少了版本路径（如 /v1、/v4）" + hint_piece(arg(m, 2), lang) +
               "；请检查这个 provider 的 base_url。" + server_piece(arg(m, 3), lang);
    case 12:
        if (en)
            return "This model cannot be used right now (HTTP " + arg(m, 0) +
                   "): the server has no endpoint for it — most likely taken down, renamed or no longer free, or "
                   "unable to serve what this request needs (such as tool calls). Switch with /model." +
                   server_piece(arg(m, 1), lang);
        return "这个模型现在用不了（HTTP " + arg(m, 0) +
               "）：服务端没有能接它的端点——多半已下架、改了名或不再免费，也可能不支持这次请求要用的能力（如工具调用）。用 "
               "/model 换一个模型。" +
               server_piece(arg(m, 1), lang);
    case 14: {
        int dir = arg(m, 0).empty() ? 2 : std::stoi(arg(m, 0));
        if (dir < 0 || dir > 2) dir = 2;
        const FilterTexts& t = kFilterTexts[dir];
        if (en)
            return "The model provider's content moderation blocked " + std::string(t.what_en) +
                   " — the provider's call, not an quorvel error. You can: 1) simply send it again (the model words "
                   "it differently each time, and it often passes); 2) " +
                   std::string(t.advice_en) + "; 3) use /model to switch to a model from another provider. Original error: " +
                   arg(m, 1);
        return "模型服务商的内容审核拦截了" + std::string(t.what_zh) +
               "，这是服务商那边的判定，不是 quorvel 出错。可以：① 直接重发一次（模型每次生成的内容不同，常能通过）；② " +
               std::string(t.advice_zh) + "；③ 用 /model 换一个其他服务商的模型。原始错误：" + arg(m, 1);
    }
    default:
        return "message " + std::to_string(m.id);
    }
}

}  // namespace quorvel::capabilities::provider
