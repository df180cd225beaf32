// The connection check against an OpenAI-compatible endpoint.
#include "capabilities/provider/probe.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/provider/detail/text_util.hpp"
#include "capabilities/provider/discovery.hpp"
#include "capabilities/provider/error_body.hpp"
#include "capabilities/provider/http_client.hpp"
#include "config/redact.hpp"
#include "config/url.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::capabilities::provider::probe {
namespace {

using Kind = ConnectionCheck::Kind;

constexpr std::string_view kProbeModel = "quorvel-probe";
// Passed to the body read as its size limit, so a large page at a wrong address is not taken in
// whole.
constexpr std::size_t kProbeBodyLimit = 64 * 1024;
constexpr std::chrono::seconds kProbeConnectLimit{5};
// One deadline per probe, shared by the wait for headers and the body read: headers that take 25
// seconds leave 5 for the body. A check that also probes a corrected base can therefore take about
// twice this long.
constexpr std::chrono::seconds kProbeAnswerLimit{30};

std::string probe_url(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/chat/completions";
}

std::string probe_body(const ProbeSettings& s) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["model"] = s.model.value_or(std::string(kProbeModel));
    body["messages"] = nlohmann::ordered_json::array();
    body["max_tokens"] = 1;
    body["stream"] = false;
    return json::dump_compact(body);
}

// Expects the URL already in display form. Transport errors can quote the full request URL, so
// their text goes through strip_urls_in_text before it is stored for display.
ConnectionCheck unreachable(std::string url, const SendError& error) {
    ConnectionCheck c;
    c.kind = Kind::unreachable;
    c.url = std::move(url);
    c.error_text = config::strip_urls_in_text(error.chain_text());
    return c;
}

// Maps each outcome to a kind and fills just the fields that kind uses. The last branch assumes
// Failed is what remains: a new alternative in ProbeOutcome without a branch of its own would make
// std::get throw std::bad_variant_access.
ConnectionCheck from_outcome(std::string url, const ProbeOutcome& outcome, const ProbeSettings& s) {
    ConnectionCheck c;
    c.url = std::move(url);
    if (std::holds_alternative<Reachable>(outcome)) {
        c.kind = Kind::ok;
    } else if (auto* a = std::get_if<AuthRejected>(&outcome)) {
        c.kind = Kind::key_rejected;
        c.status = a->status;
    } else if (std::holds_alternative<ModelUnavailable>(outcome)) {
        c.kind = Kind::model_missing;
        c.model = s.model.value_or("");
    } else if (auto* w = std::get_if<WrongEndpoint>(&outcome)) {
        c.kind = Kind::wrong_path;
        c.returned = w->detail;
    } else {
        const auto& f = std::get<Failed>(outcome);
        c.kind = Kind::unexpected;
        c.status = f.status;
        c.error_text = f.message;
    }
    return c;
}

// The probe's answer and its class; the check itself when the probe could not be answered.
struct Answered {
    ConnectionCheck check;
    // Kept beside the check because suggestion_answered reads the json_body flag of Failed, which
    // ConnectionCheck does not carry.
    std::optional<ProbeOutcome> outcome;
};

// An Error comes back only for invalid custom headers; a client that cannot be built or a transfer
// without headers becomes an unreachable check with no outcome. The settings and proxy are held by
// reference across suspensions, so the caller must keep both alive until the task completes.
async::Task<Result<Answered>> probe_once(std::string base_url, const ProbeSettings& s,
                                         const std::optional<config::ProxyConfig>& proxy) {
    const std::string url = probe_url(base_url);
    const std::string shown = openai_compat::display_url(url);
    HeaderList headers = {{"Content-Type", "application/json"}};
    config::SecretSet secrets;
    // A key of only white space counts as no key, and no Authorization header is added. The
    // trimmed form goes into the secret set because it occurs in an echoed key with or without the
    // surrounding space.
    if (s.api_key && !detail::trim(*s.api_key).empty()) {
        headers.emplace_back("Authorization", "Bearer " + *s.api_key);
        secrets.insert(std::string(detail::trim(*s.api_key)));
    }
    // Headers are checked before the client is built, so a bad one ends the probe without a
    // connection.
    auto built_headers = build_custom_headers(std::move(headers), s.custom_headers);
    if (std::holds_alternative<ProviderError>(built_headers)) co_return Error(ErrorKind::invalid_input, std::string(kInvalidHeaders));
    // Keys can also travel in custom headers, so the values of credential headers join the set
    // used to redact the answer.
    for (const auto& [name, value] : s.custom_headers)
        if (is_credential_header(name) && !value.empty()) secrets.insert(value);

    HttpClientFactory factory;
    factory.user_agent = s.user_agent;
    factory.connect_timeout = kProbeConnectLimit;
    factory.skip_tls_verify = s.skip_tls_verify;
    factory.env = s.env;
    auto client = factory.build(/*tls12=*/false, discovery::route_of(proxy));
    // The single message is wrapped in a SendError so that a failed build takes the same path, URL
    // stripping included, as a network failure.
    if (auto* e = std::get_if<ProviderError>(&client)) {
        SendError error;
        error.chain = {e->message};
        co_return Answered{unreachable(shown, error), std::nullopt};
    }

    HttpRequest post;
    post.url = url;
    post.headers = std::move(std::get<HeaderList>(built_headers));
    post.body = probe_body(s);
    std::unique_ptr<HttpTransfer> transfer = std::get<HttpClientPtr>(client)->send(std::move(post));
    const SteadyTime deadline = std::chrono::steady_clock::now() + kProbeAnswerLimit;
    const HttpTransfer::Wait waited = co_await transfer->wait_headers_async(deadline, nullptr);
    if (waited != HttpTransfer::Wait::ready) {
        // The transfer may have recorded no error. The fallback words then keep error_text from
        // being blank: a plain timeout reads "timed out".
        SendError error = transfer->error().value_or(SendError{});
        if (error.chain.empty()) error.chain = {waited == HttpTransfer::Wait::timed_out ? "timed out" : "no answer"};
        co_return Answered{unreachable(shown, error), std::nullopt};
    }
    const std::uint16_t status = transfer->status();
    const std::string content_type(detail::trim(find_header(transfer->headers(), "content-type").value_or("")));
    const std::string raw = co_await read_body_text_async(*transfer, kProbeBodyLimit, deadline, nullptr);
    // Redaction must come before classification: the outcome can carry message text on into the
    // check, and that text should be taken from the redacted body.
    const std::string body = config::redact_secrets(secrets, raw);
    const ProbeOutcome outcome = classify_response(status, content_type, body, s.model.has_value());
    co_return Answered{from_outcome(shown, outcome, s), outcome};
}

// Whether the answer of the corrected base shows that base is a real endpoint.
bool suggestion_answered(const Answered& second) {
    // No outcome means the transfer itself failed, which says nothing in favour of the suggested
    // base.
    if (!second.outcome) return false;
    const ProbeOutcome& o = *second.outcome;
    // A rejected key or a missing model still proves that the path leads to a chat endpoint, so
    // the base is worth offering.
    if (std::holds_alternative<Reachable>(o) || std::holds_alternative<AuthRejected>(o) ||
        std::holds_alternative<ModelUnavailable>(o))
        return true;
    // An unexpected status counts when the body was JSON: an error 500 with a JSON body supports
    // the suggestion, one with an HTML page does not. WrongEndpoint falls through to false.
    if (auto* f = std::get_if<Failed>(&o)) return f->json_body;
    return false;
}

}  // namespace

std::string_view ConnectionCheck::kind_word() const {
    switch (kind) {
        case Kind::ok: return "ok";
        case Kind::key_rejected: return "key_rejected";
        case Kind::model_missing: return "model_missing";
        case Kind::wrong_path: return "wrong_path";
        case Kind::unreachable: return "unreachable";
        case Kind::unexpected: return "unexpected";
    }
    return "unexpected";
}

std::string ConnectionCheck::message(std::optional<i18n::UiLanguage> language) const {
    using i18n::TextMsg;
    using Id = i18n::TextMsgId;
    const std::string_view u = url;
    // TextMsg is given views into this object's strings, and the final text is built before the
    // function returns. The unexpected kind breaks out of the switch to share the return below it.
    TextMsg msg = [&] {
        switch (kind) {
            case Kind::ok: return TextMsg(Id::ConnectionCheckAnswersAs, {u});
            case Kind::key_rejected: return TextMsg(Id::ConnectionCheckTheAddress, {u, status});
            case Kind::model_missing: return TextMsg(Id::ConnectionCheckTheAddress17, {u, std::string_view(model)});
            case Kind::wrong_path:
                return TextMsg(Id::IsNotAnOpenAI,
                               {u, std::string_view(returned),
                                suggestion ? std::optional<std::string_view>(*suggestion) : std::nullopt});
            case Kind::unreachable: return TextMsg(Id::ConnectionCheckCouldNot, {u, std::string_view(error_text)});
            case Kind::unexpected: break;
        }
        return TextMsg(Id::ConnectionCheckReturnedHTTP, {u, status, std::string_view(error_text)});
    }();
    return i18n::tr_text_in(language.value_or(i18n::current_ui_language()), msg).into_string();
}

// Runs a single probe and drops the outcome, so a wrong_path result from here has no suggestion.
// The settings must outlive the task, as they are taken by reference.
async::Task<Result<ConnectionCheck>> send_probe(std::string base_url, const ProbeSettings& settings,
                                                std::optional<config::ProxyConfig> proxy) {
    Result<Answered> answered = co_await probe_once(std::move(base_url), settings, proxy);
    if (!answered) co_return std::move(answered).error();
    co_return std::move(answered->check);
}

// Takes the settings by value so that they live in this coroutine's frame while probe_once refers
// to them. The result is always the first probe's check; a second probe can add a suggestion but
// never changes the kind.
async::Task<Result<ConnectionCheck>> check_connection(ProbeSettings settings, std::optional<config::ProxyConfig> proxy) {
    Result<Answered> first = co_await probe_once(settings.base_url, settings, proxy);
    if (!first) co_return std::move(first).error();
    ConnectionCheck check = std::move(first->check);
    if (check.kind != Kind::wrong_path) co_return check;
    // The hint is derived from the full probe URL but used as a base, since probe_once appends the
    // chat path again.
    const std::optional<std::string> hint = openai_compat::base_url_hint(probe_url(settings.base_url));
    if (!hint) co_return check;
    Result<Answered> second = co_await probe_once(*hint, settings, proxy);
    // A failed second probe is dropped silently, leaving the wrong_path result without a
    // suggestion.
    if (second && suggestion_answered(*second)) check.suggestion = *hint;
    co_return check;
}

}  // namespace quorvel::capabilities::provider::probe
