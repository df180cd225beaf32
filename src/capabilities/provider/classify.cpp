// Status texts, send-failure and stream-interruption messages, request ids and probe classes.
#include "capabilities/provider/classify.hpp"

#include "capabilities/provider/detail/text_util.hpp"
#include "config/url.hpp"
#include "capabilities/provider/error_body.hpp"
#include "capabilities/provider/http_client.hpp"

namespace quorvel::capabilities::provider {

using detail::ascii_lower;
using detail::contains;
using detail::trim;

// Turns HTTP answers and transport errors into user-facing text, codes and probe classes, keeping
// no state between calls. The retry functions word refusals, failed openings and broken streams,
// and pass error chains through URL stripping before showing them. The probe classifier reduces a
// status, content type and body to one of five outcomes through an ordered series of checks,
// sharing the missing-model test with the retry side. Header lookup lowers both names, so the
// first match in received order wins whatever its case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    const std::string want = ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (ascii_lower(k) == want) return v;
    return std::nullopt;
}

std::string system_reminder(std::string_view text) {
    return "<system-reminder>\n" + std::string(text) + "\n</system-reminder>";
}

}  // namespace quorvel::capabilities::provider

namespace quorvel::capabilities::provider::retry {

std::string provider_error_text(std::uint16_t status, std::string_view error_text) {
    // A content-filter refusal is tested before any status, so its wording wins even over a 401 or
    // 402.
    if (auto filter = openai_compat::content_filter_message(error_text)) return content_filter_text(*filter);
    const std::string s = std::to_string(status);
    // The text is lowered first, so the phrase must be lower case here. Any other 403 falls
    // through to the generic line at the end.
    if (status == 403 && contains(ascii_lower(error_text), "user has no brevix"))
        return "Brevix 未领取或已失效（HTTP 403）。请运行 /login 重新登录并领取 Brevix。";
    if (status == 401) {
        std::string out = "API key 未授权或已失效（HTTP " + s + "）";
        // A blank body leaves the sentence without a dangling colon; otherwise the text is
        // appended untrimmed.
        if (!trim(error_text).empty()) out += "：" + std::string(error_text);
        return out;
    }
    if (status == 402) return "账户余额不足（HTTP " + s + "）";
    return "HTTP " + s + ": " + std::string(error_text);
}

std::string open_failure_message(const SendError& e, const EnvSnapshot& env) {
    const std::string chain = config::strip_urls_in_text(e.chain_text());
    std::string hint;
    if (contains(chain, "failed to create underlying connection")) {
        std::string target = "配置的代理";
        // The snapshots are compared by address: the process's own environment is passed on as
        // null, any other as a pointer to it.
        const config::NetworkSettings network = network_settings_for(&env == &process_env() ? nullptr : &env);
        std::optional<std::string> proxy;
        // The first non-empty variable wins, HTTPS before ALL and upper case before lower. An
        // empty one counts as unset, so the search moves on to the next.
        for (const auto* v : {&network.https_upper, &network.https_lower, &network.all_upper, &network.all_lower})
            if (*v && !(*v)->empty() && !proxy) proxy = **v;
        if (proxy) {
            std::string shown = *proxy;
            // A proxy URL can hold a user name and password. When it cannot be cleaned as a URL,
            // the text-level stripping takes over, so the raw value is not what gets shown.
            if (auto clean = config::strip_url_secrets(*proxy, /*keep_query=*/true)) shown = *clean;
            else shown = config::strip_urls_in_text(*proxy);
            target = "代理 " + shown;
        }
        hint = "无法连接到" + target +
               "(代理可能未运行或地址不可达)。若你不需要代理,请运行 /proxy 并选择 no_proxy(不使用代理)后重试。";
    }
    std::string out = "open failed: " + chain;
    if (!hint.empty()) out += "详情: " + hint;
    return out;
}

std::string stream_interruption_message(const SendError& e, bool replay_sensitive_delivered, std::uint32_t reconnects) {
    const std::string chain = config::strip_urls_in_text(e.chain_text());
    // The advice below only fits a dropped connection; other read errors return here with just the
    // chain.
    if (!is_connection_dropped(e)) return "stream read error: " + chain;
    // The reconnect count appears only in the second wording: once replay-sensitive output was
    // delivered, the message says that no automatic replay took place.
    std::string out = replay_sensitive_delivered
                          ? "响应中断:为避免重复输出或工具执行,未自动重放;已保留可安全保存的部分回复。无需重开会话——直接回复(例如「继续」)即可,模型会带着已保留的部分接着往下。"
                          : "网络连接中断:远端关闭或重置了连接,自动重连 " + std::to_string(reconnects) + " 次后仍失败,可重试。";
    if (contains(chain, "without sending TLS close_notify")) out += "TLS 连接未正常关闭;请检查网络、代理或服务端连接。";
    bool reset = false;
    // 10054 is the Windows socket code for a connection reset by the peer. Each link of the chain
    // is searched, since the code may sit in any of them.
    for (const auto& c : e.chain) reset = reset || contains(c, "os error 10054");
    if (reset) out += "此错误常见于公司网络或代理环境,请检查代理/VPN/防火墙设置后重试。";
    return out + "详情: " + chain;
}

std::optional<std::string> stream_error_code(const SendError& e) {
    // Uses the same test as the interruption message, so the code is set exactly when that message
    // describes a dropped connection.
    if (is_connection_dropped(e)) return "stream_transport_interrupted";
    return std::nullopt;
}

bool is_valid_request_id(std::string_view v) {
    if (v.empty() || v.size() > 128) return false;
    // Works byte by byte, so any non-ASCII character fails and the length limit counts bytes.
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> upstream_request_id(const HeaderList& headers) {
    // Names are tried in order of preference. A header with an unusable value does not end the
    // search: with "a b" in x-request-id, the space fails the check and request-id is tried next.
    for (std::string_view name : {"x-request-id", "request-id", "x-amzn-requestid", "cf-ray"}) {
        auto v = find_header(headers, name);
        if (!v) continue;
        std::string_view t = trim(*v);
        if (is_valid_request_id(t)) return std::string(t);
    }
    return std::nullopt;
}

bool is_model_not_found(std::string_view text, std::optional<std::string_view> code) {
    // The code is matched case-sensitively, which is why the probe classifier lowers it before
    // calling.
    if (code && contains(*code, "model_not_found")) return true;
    const std::string l = ascii_lower(text);
    if (contains(l, "no endpoints found")) return true;
    // A bare "not found" could concern a path or any other resource, so the text must also mention
    // a model.
    if (!contains(l, "model")) return false;
    for (std::string_view m : {"not exist", "not found", "does not exist", "no such"})
        if (contains(l, m)) return true;
    return false;
}

}  // namespace quorvel::capabilities::provider::retry

namespace quorvel::capabilities::provider::probe {

namespace {

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (contains(hay, n)) return true;
    return false;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// The order of the checks decides the outcome, since one answer can match several. Lowered copies
// serve the matching, while the text in its original case goes into the messages.
ProbeOutcome classify_response(std::uint16_t status, std::string_view content_type, std::string_view body,
                               bool model_named) {
    const std::string text = openai_compat::error_text(body);
    const std::string lt = ascii_lower(text);
    const std::string code = ascii_lower(openai_compat::body_error_code_of_text(body).value_or(""));
    const std::string_view tb = trim(body);
    const bool model_missing = retry::is_model_not_found(text, code);
    const bool access_denied = code == "key_model_access_denied" || code == "model_access_denied" ||
                               (contains(lt, "model") && contains_any(lt, {"not allowed", "not authorized", "no access", "permission"}));
    const bool missing_field =
        contains(lt, "messages") &&
        contains_any(lt, {"is required", "are required", "must not be empty", "cannot be empty", "at least one"});
    // Either sign is enough, so a page sent without a proper content type is still recognised by
    // its leading "<".
    const bool html = contains(ascii_lower(content_type), "html") || starts_with(tb, "<");
    const bool json_body = starts_with(tb, "{") || starts_with(tb, "[") || starts_with(tb, "data:");
    // Consulted only for a 403, because a 401 is taken as a rejected key whatever its body says.
    const bool key_problem =
        code == "invalid_api_key" || code == "invalid_token" || code == "authentication_error" || code == "auth_error" ||
        code == "unauthorized" || code == "unauthenticated" || contains(lt, "unauthorized") ||
        contains(lt, "unauthenticated") ||
        (contains_any(lt, {"api key", "api_key", "apikey", "access token", "access_token"}) &&
         contains_any(lt, {"invalid", "incorrect", "expired", "revoked", "rejected", "not valid"}));

    auto type_detail = [&]() -> std::string {
        // Drops parameters: "text/html; charset=utf-8" is cut at index 9 and gives "text/html".
        // Without a semicolon, find returns npos and the whole value stays.
        std::string_view ct = content_type.substr(0, content_type.find(';'));
        ct = trim(ct);
        if (!trim(content_type).empty()) return std::string(ct);
        return html ? "text/html" : "?";
    };
    const bool ok2xx = status >= 200 && status <= 299;

    if (status == 401) return AuthRejected{401};
    // Comes before the wording checks so that a markup page is reported by its type, not by its
    // content.
    if (status == 403 && html) return Failed{type_detail(), 403, false};
    if (status == 403 && access_denied) {
        if (model_named) return Failed{text, 403, json_body};
        // No model was named, so a refusal about model access still shows that the endpoint
        // answered.
        return Reachable{};
    }
    if (status == 403) {
        if (key_problem) return AuthRejected{403};
        return Failed{text, 403, json_body};
    }
    // Must precede the 404 check: a 404 saying "model x not found" gives ModelUnavailable when a
    // model was named, where the later check would give WrongEndpoint with "HTTP 404".
    if (model_missing) {
        if (model_named) return ModelUnavailable{};
        return Reachable{};
    }
    // A complaint about absent messages means the server understood the request, so this counts as
    // reachable even with a 404 or 405.
    if (missing_field && json_body) return Reachable{};
    if (status == 404 || status == 405) return WrongEndpoint{"HTTP " + std::to_string(status)};
    if (ok2xx && html) return WrongEndpoint{type_detail()};
    if (html) return Failed{type_detail(), status, false};
    // These statuses come from something that handled the request, but only a JSON-like or empty
    // body is accepted as the API; plain text suggests another service.
    if (ok2xx || status == 400 || status == 409 || status == 413 || status == 415 || status == 422) {
        if (json_body || tb.empty()) return Reachable{};
        return WrongEndpoint{type_detail()};
    }
    if (status == 429) {
        if (json_body || tb.empty()) return Reachable{};
        return Failed{text, 429, json_body};
    }
    // The remaining statuses, such as 500, count as reachable if they carry JSON and no model was
    // being tested; otherwise the failure keeps its text and status.
    if (json_body && !model_named) return Reachable{};
    return Failed{text, status, json_body};
}

}  // namespace quorvel::capabilities::provider::probe
