// The opening loop of a provider request and its retry helpers.
#include "capabilities/provider/retry.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/async/timeout.hpp"
#include "base/build_info.hpp"
#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/detail/text_util.hpp"
#include "config/url.hpp"
#include "capabilities/provider/detail/wait.hpp"
#include "capabilities/provider/error_body.hpp"
#include "config/redact.hpp"
#include "config/system_proxy.hpp"

namespace quorvel::capabilities::provider {
namespace {

using namespace std::chrono;
using detail::LogLevel;

// Caps how much of a failed response is read, at 1 << 20 = 1,048,576 bytes. It serves both the
// error text and bodies that are read just to be thrown away.
constexpr std::size_t kErrorBodyLimit = 1 << 20;
// Header values shorter than this are ordinary words or numbers, not secrets.
constexpr std::size_t kMinSecretLength = 8;

std::string ms_text(milliseconds d) { return std::to_string(d.count()); }
std::string bool_text(bool b) { return b ? "true" : "false"; }

// With a request id the span fields go in front of the caller's own fields; without one the record
// carries the caller's fields alone.
void write_log(LogLevel level, std::string_view target, std::string message,
               std::vector<std::pair<std::string, std::string>> fields, std::optional<std::uint64_t> request_id) {
    if (request_id) {
        std::vector<std::pair<std::string, std::string>> all = {
            {"span", "provider_request"}, {"span.request_id", std::to_string(*request_id)},
            {"span.process_id", std::to_string(::getpid())}};
        all.insert(all.end(), fields.begin(), fields.end());
        fields = std::move(all);
    }
    detail::log_record({level, std::string(target), std::move(message), std::move(fields)});
}

// Matches on a label boundary, so for the host "example.com" the URL host "api.example.com" passes
// and "badexample.com" does not, as the character before the suffix must be a dot. `host` has to
// be lower case already, since just the URL side is lowered. A URL that does not parse counts as
// no match.
bool host_is_or_under(std::string_view url, std::string_view host) {
    auto parts = config::parse_url(url);
    if (!parts) return false;
    const std::string h = detail::ascii_lower(parts->host);
    if (h == host) return true;
    // The size test comes first: it demands at least one character ahead of the dot and keeps the
    // subtractions below from wrapping.
    return h.size() > host.size() + 1 && h.compare(h.size() - host.size(), host.size(), host) == 0 &&
           h[h.size() - host.size() - 1] == '.';
}

ProviderError with_code(std::string message, std::string code, bool retryable) {
    ProviderError e = plain_error(std::move(message), retryable);
    e.code = std::move(code);
    return e;
}

}  // namespace

// An absent setting keeps the policy's default. The count includes the first send, so 1 means no
// retry and 0 would mean no send at all, which is why it is refused with a text instead of being
// clamped.
std::variant<RetryPolicy, std::string> RetryPolicy::from_config(std::optional<std::uint32_t> retry_max_attempts) {
    RetryPolicy p;
    if (retry_max_attempts) {
        if (*retry_max_attempts == 0)
            return std::string("invalid retry_max_attempts: expected at least 1 (1 disables automatic retries)");
        p.max_attempts = *retry_max_attempts;
    }
    return p;
}

// A caller with its own recovery budget does the retrying, so the inner loop gets a single attempt
// and no delay; otherwise the two counts would multiply. The replay after a refreshed sign-in does
// not look at the attempt count and still happens.
RetryPolicy effective_retry_policy(const RetryPolicy& policy, bool has_recovery_budget) {
    if (!has_recovery_budget) return policy;
    return RetryPolicy{milliseconds(0), milliseconds(0), 1};
}

std::string auth_failure_code(AuthFailureKind kind) {
    switch (kind) {
    case AuthFailureKind::unavailable: return "authentication_unavailable";
    case AuthFailureKind::signing_failed: return "request_signing_failed";
    case AuthFailureKind::refresh_transient: return "authentication_refresh_transient";
    case AuthFailureKind::expired: return "authentication_expired";
    }
    // Reached just for a value outside the listed enumerators, which a cast could produce.
    return "authentication_unavailable";
}

std::variant<std::string, ProviderError> serialize_request_body(std::string_view url, const nlohmann::ordered_json& body) {
    std::string bytes;
    try {
        // dump() throws on strings that are not valid UTF-8; the catch turns that into an ordinary
        // error so that no exception leaves the function.
        bytes = body.dump();
    } catch (const std::exception& e) {
        return plain_error(std::string("request body serialization failed: ") + e.what());
    }
    auto parts = config::parse_url(url);
    // The limit counts serialized bytes, so it can be tested only after the dump. A body of
    // exactly kGatewayBodyLimit bytes passes. The host must match in full here, unlike in
    // host_is_or_under, where subdomains count too.
    if (parts && detail::ascii_lower(parts->host) == build::kModelGatewayHost && bytes.size() > kGatewayBodyLimit) {
        ProviderError e = with_code("请求体超过网关 20MB 限制：实际 " + std::to_string(bytes.size()) + " 字节，上限 " +
                                        std::to_string(kGatewayBodyLimit) +
                                        " 字节，已在发送前拦截。请用 /compact 压缩历史、减少附件，或让工具分段读取输出；原样重试不会解决此问题。",
                                    "request_body_too_large", false);
        // Nothing has been sent at this point; the status is set by hand so that callers can treat
        // the refusal like a server's 413.
        e.http_status = 413;
        return e;
    }
    return bytes;
}

// The static is filled on the first call and then stays the same for the life of the process, so
// requests without a session id share one value. Its initialization is thread-safe by the language
// rules.
const std::string& fallback_session_id() {
    static const std::string id = [] {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            // When the random source fails, the bytes come from the wall clock and the process id.
            // The `i % 8` keeps the shift between 0 and 56, below the 64-bit width: i = 9 shifts
            // by 8.
            auto ns = static_cast<std::uint64_t>(
                duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
            ns ^= static_cast<std::uint64_t>(::getpid());
            for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(ns >> ((i % 8) * 8));
        }
        static const char* hex = "0123456789abcdef";
        std::string s;
        for (unsigned char b : bytes) {
            // Two digits per byte, high half first, so 0xa3 becomes "a3" and the 16 bytes give 32
            // characters.
            s += hex[b >> 4];
            s += hex[b & 15];
        }
        return s;
    }();
    return id;
}

namespace {

// A header value as a secret and, for a credential header, the credential after its scheme
// ("Basic x", "Bearer x"), which a server may echo on its own.
void add_header_secret(config::SecretSet& out, std::string_view name, std::string_view value) {
    // The length test applies to the whole value and to the credential separately. "Bearer abc"
    // has 10 characters and is kept whole, while "abc" alone is too short and would blot out
    // ordinary text in messages.
    if (value.size() >= kMinSecretLength) out.emplace(value);
    if (!is_credential_header(name)) return;
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return;
    const std::string_view credential = detail::trim(value.substr(space + 1));
    if (credential.size() >= kMinSecretLength) out.emplace(credential);
}

}  // namespace

// The API key goes in at any length as long as it is not empty; custom header values must pass the
// length test in add_header_secret. Secrets that appear while a request is being built are not
// here but in Opening::secrets_.
config::SecretSet request_secrets(const OpenRequest& request) {
    config::SecretSet out;
    if (!request.api_key.empty()) out.insert(request.api_key);
    for (const auto& [name, value] : request.custom_headers) add_header_secret(out, name, value);
    return out;
}

ProviderError cancelled_error() { return with_code("request cancelled", "cancelled", false); }

namespace {

// Named results of the attempt steps: g++ 12 mishandles co_await on aggregates.
struct Step {
    // `result` must be filled when `next` is done, because run() dereferences it without a test.
    // For attempt it stays empty.
    enum class Next { attempt, done } next = Next::done;
    std::optional<std::variant<OpenResponse, ProviderError>> result;
};

// Drives one request from the first send to a usable response or a final error. run() repeats
// attempt(), which refreshes the route, builds the request, sends it and hands the outcome to
// silent_timeout, send_failed or responded. Each of those returns done() with a result or again()
// for another round. The attempt number, the TLS choice and the sign-in state live in members, so
// they carry over between rounds, and one deadline bounds the rounds together.
class Opening {
public:
    // The budget is two header timeouts for the whole opening, sleeps included: a timeout of 30 s
    // gives 60 s. deadline_ is computed from clock_ and budget_, so those two must stay declared
    // before it. The request is held by reference and must outlive this object.
    explicit Opening(const OpenRequest& r)
        : r_(r),
          clock_(r.clock ? *r.clock : system_clock()),
          env_(r.env ? *r.env : process_env()),
          cancel_(r.cancel ? &*r.cancel : nullptr),
          budget_(2 * r.header_timeout),
          deadline_(clock_.mono_now() + budget_) {}

    async::Task<std::variant<OpenResponse, ProviderError>> run() {
        while (true) {
            // Cancellation is tested before the budget, so a request that is both cancelled and
            // out of time reports the cancellation.
            const bool stop = co_await detail::cancel_requested(cancel_);
            if (stop) co_return cancelled_error();
            if (expired()) co_return budget_error();
            Step step = co_await attempt();
            if (step.next == Step::Next::done) co_return std::move(*step.result);
        }
    }

private:
    // One attempt: send, wait for the headers, then retry (Next::attempt) or end.
    async::Task<Step> attempt() {
        // A copy in this coroutine's frame; the outcome handlers take it by reference and are
        // awaited here, so it outlives them.
        const RetryPolicy policy = r_.policy;
        // The first send is not drawn from the shared budget here; each later round of this
        // opening takes one unit, and an empty budget ends the opening with a retryable error.
        if (!first_attempt_ && r_.recovery_budget) {
            auto draw = r_.recovery_budget->take();
            if (auto* out = std::get_if<kernel::RecoveryExhausted>(&draw))
                co_return done(with_code(out->to_string(), "request_recovery_exhausted", true));
            const auto& snap = std::get<kernel::RecoveryBudgetSnapshot>(draw);
            log(LogLevel::info, detail::kTargetOpenAiCompat, "shared provider attempt started",
                {{"attempt", std::to_string(snap.attempts)},
                 {"max_attempts", std::to_string(snap.max_attempts)},
                 {"reason", "authentication_replay"}});
        }
        first_attempt_ = false;

        // The route is looked up again for each attempt, so a retry can run on a different client
        // than the one before. An empty optional means the wait was cancelled, a ProviderError
        // that no route could be had.
        std::optional<std::variant<HttpClientPtr, ProviderError>> route = co_await until_cancelled(refresh_route(*r_.client));
        if (!route) co_return done(cancelled_error());
        std::variant<HttpClientPtr, ProviderError> refreshed = std::move(*route);
        if (auto* err = std::get_if<ProviderError>(&refreshed)) co_return done(*err);
        HttpClientPtr client = std::get<HttpClientPtr>(refreshed);

        // Built anew for each attempt, because after a sign-in refresh the replay needs a new
        // signature and token.
        auto built = build_request();
        if (auto* err = std::get_if<ProviderError>(&built)) co_return done(*err);
        HttpRequest req = std::get<HttpRequest>(std::move(built));
        const bool signed_attempt = r_.gateway_auth != nullptr;
        // Three sources can ask for TLS 1.2: an earlier fallback in this opening, the client as it
        // is now, and the proxy settings for this URL. The failure handlers use the answer to
        // rebuild the pool in the same mode.
        const bool tls12 = tls12_sticky_ || r_.client->is_tls12() || config::system_proxy::use_tls12(r_.url, env_);

        // Time may have passed in the route refresh, so the token is tested once more; from the
        // next line on the request is on its way.
        const bool stop = co_await detail::cancel_requested(cancel_);
        if (stop) co_return done(cancelled_error());
        std::unique_ptr<HttpTransfer> transfer = client->send(std::move(req));
        const auto attempt_deadline = clock_.mono_now() + r_.header_timeout;
        // Remembers which limit ends the wait. With a 30 s timeout the budget is 60 s: a first
        // attempt is limited by its own 30 s and may be retried, while one that starts at 31 s
        // would run to 61 s, so the budget cuts it off and its time-out is final.
        const bool budget_first = deadline_ <= attempt_deadline;
        const HttpTransfer::Wait wait =
            co_await transfer->wait_headers_async(to_steady(std::min(attempt_deadline, deadline_)), cancel_);

        if (wait == HttpTransfer::Wait::cancelled) co_return done(cancelled_error());
        if (wait == HttpTransfer::Wait::timed_out) {
            // Lets go of the silent transfer before the pool is rebuilt or a backoff sleep begins.
            transfer.reset();
            if (budget_first || expired()) co_return done(budget_error());
            co_return co_await silent_timeout(policy, tls12);
        }
        if (wait == HttpTransfer::Wait::failed) {
            // The error is taken out first, since the next line destroys the transfer. A failure
            // without details becomes a default SendError.
            SendError e = transfer->error().value_or(SendError{});
            transfer.reset();
            co_return co_await send_failed(policy, tls12, e);
        }
        co_return co_await responded(policy, std::move(transfer), signed_attempt);
    }

    // The order of the steps counts: sign-in and fixed headers, then the decorator, then custom
    // headers, and last the collection of secrets and the validity check, which must see the final
    // list. A signed request skips the custom headers.
    std::variant<HttpRequest, ProviderError> build_request() {
        HttpRequest req;
        req.method = "POST";
        req.url = r_.url;
        req.body = r_.body;
        req.headers.emplace_back("content-type", "application/json");
        if (r_.gateway_auth) {
            // The signature is made over r_.body, the same bytes copied into req.body above;
            // changing the body after this point would break the match.
            auto sig = r_.gateway_auth->sign(r_.body);
            if (auto* f = std::get_if<AuthFailure>(&sig)) return with_code(f->message, auth_failure_code(f->kind), false);
            auto& s = std::get<SignedRequest>(sig);
            // Remembered at once, because this token is not part of the request and
            // request_secrets cannot know it. It may differ from one attempt to the next.
            if (s.bearer_token) secrets_.insert(*s.bearer_token);
            req.headers.emplace_back("authorization", "Bearer " + s.bearer_token.value_or(r_.api_key));
            for (auto& h : s.extra_headers) req.headers.push_back(h);
        } else if (!r_.api_key.empty()) {
            req.headers.emplace_back("authorization", "Bearer " + r_.api_key);
        }
        if (!r_.session_id.empty()) req.headers.emplace_back("x-quorvel-session-id", r_.session_id);
        // This host gets a session header even when the caller has no session; the process-wide
        // fallback id then fills it.
        if (host_is_or_under(r_.url, build::kSessionKeyedGatewayHost))
            req.headers.emplace_back("x-opencode-session", r_.session_id.empty() ? fallback_session_id() : r_.session_id);
        if (host_is_or_under(r_.url, build::kOpenRouterHost)) {
            req.headers.emplace_back("HTTP-Referer", std::string(build::kProjectPageUrl));
            req.headers.emplace_back("X-Title", "Quorvel");
        }
        if (r_.decorate_headers) r_.decorate_headers(req.headers);
        if (!r_.gateway_auth) {
            auto applied = build_custom_headers(std::move(req.headers), r_.custom_headers);
            if (auto* err = std::get_if<ProviderError>(&applied)) return *err;
            req.headers = std::get<HeaderList>(std::move(applied));
        }
        remember_secrets(req.headers);
        // A line break in a key or a decorated header would let it write headers of its own.
        for (const auto& [name, value] : req.headers)
            if (!valid_header_name(name) || !valid_header_value(value))
                return with_code("Invalid HTTP header \"" + name + "\": its value contains a line break or a control "
                                 "character; check the API key and the configured headers", "invalid_header", false);
        return req;
    }

    // Credentials and custom header values never come back in a message or a log line.
    void remember_secrets(const HeaderList& headers) {
        // Names are compared in lower case because HTTP header names ignore case. Headers that are
        // neither custom nor credentials are skipped, so that a plain value such as
        // "application/json" is not struck out of messages.
        for (const auto& [name, value] : headers) {
            const bool custom = std::any_of(r_.custom_headers.begin(), r_.custom_headers.end(), [&](const auto& c) {
                return detail::ascii_lower(c.first) == detail::ascii_lower(name);
            });
            if (!custom && !is_credential_header(name)) continue;
            add_header_secret(secrets_, name, value);
        }
    }

    // Outcome A: no headers within the attempt's time.
    async::Task<Step> silent_timeout(const RetryPolicy& policy, bool tls12) {
        log(LogLevel::warn, detail::kTargetOpenAiCompat, "provider response headers timed out",
            {{"phase", "response_headers"},
             {"attempt", std::to_string(attempt_)},
             {"timeout_ms", ms_text(r_.header_timeout)},
             {"pool_refreshed", bool_text(pool_refreshed_)}});
        // With a recovery budget the pool is replaced even when no attempt is left here, so that a
        // caller who recovers by opening again does not meet the silent connections.
        if (r_.recovery_budget) {
            auto rebuilt = r_.client->rebuild(tls12);
            if (auto* err = std::get_if<ProviderError>(&rebuilt)) co_return done(*err);
        }
        if (attempt_ < policy.max_attempts) {
            // This rebuild happens once per opening; later time-outs just back off and try again.
            if (!pool_refreshed_) {
                auto rebuilt = r_.client->rebuild(tls12);
                if (auto* err = std::get_if<ProviderError>(&rebuilt)) co_return done(*err);
                pool_refreshed_ = true;
                log(LogLevel::info, detail::kTargetOpenAiCompat, "provider connection pool rebuilt",
                    {{"phase", "response_headers"}, {"attempt", std::to_string(attempt_)}, {"reason", "silent_timeout"}});
            }
            std::optional<ProviderError> slept = co_await sleep(retry::backoff_delay(attempt_, policy, clock_.wall_now()));
            if (slept) co_return done(*slept);
            ++attempt_;
            co_return again();
        }
        // Marked retryable, unlike budget_error, which uses the same code: here one attempt went
        // silent, there the whole time for the opening is gone. The text shows whole seconds, so
        // 1500 ms reads as 1.
        co_return done(with_code("open failed: 等待首字节超过 " +
                                     std::to_string(duration_cast<seconds>(r_.header_timeout).count()) + "s(网关无响应)",
                                 "open_timeout", true));
    }

    // Outcome B: the send failed.
    async::Task<Step> send_failed(const RetryPolicy& policy, bool tls12, SendError e) {
        const bool record = retry::is_tls_record_failure(e);
        const bool dropped = retry::is_connection_dropped(e);
        // Failed TLS records and failed connects are the failures that may justify a switch to TLS
        // 1.2; a dropped connection leads to a new pool but does not count towards the switch.
        const bool qualifies = record || e.kind == SendError::Kind::connect;
        if (r_.recovery_budget) {
            const bool fallback = config::system_proxy::use_tls12_on_retry(r_.url, tls12, qualifies, env_);
            // Runs whether or not an attempt is left, so the client is in order before the
            // caller's own recovery.
            if (fallback || record || dropped) {
                auto rebuilt = r_.client->rebuild(tls12 || fallback);
                if (auto* err = std::get_if<ProviderError>(&rebuilt)) co_return done(*err);
                log(LogLevel::info, detail::kTargetOpenAiCompat, "provider connection pool rebuilt before caller recovery",
                    {{"phase", "request_open"}, {"tls12", bool_text(tls12 || fallback)}, {"tls12_fallback", bool_text(fallback)}});
            }
        }
        const bool transient = retry::is_transient_send_error(e);
        if (transient && attempt_ < policy.max_attempts) {
            const bool fallback = config::system_proxy::use_tls12_on_retry(r_.url, tls12, qualifies, env_);
            std::optional<ProviderError> slept = co_await sleep(retry::backoff_delay(attempt_, policy, clock_.wall_now()));
            if (slept) co_return done(*slept);
            // The rebuild comes after the sleep, so a cancelled wait leaves the pool alone. Other
            // transient failures are retried on the existing connections.
            if (fallback || dropped || record) {
                // Once TLS 1.2 is in use a rebuild keeps it, even if this failure alone would not
                // ask for it.
                const bool cap = fallback || tls12;
                auto rebuilt = r_.client->rebuild(cap);
                if (auto* err = std::get_if<ProviderError>(&rebuilt)) co_return done(*err);
                log(LogLevel::info, detail::kTargetOpenAiCompat, "provider connection pool rebuilt before retry",
                    {{"phase", "request_open"}, {"attempt", std::to_string(attempt_)}, {"tls12", bool_text(cap)},
                     {"tls12_fallback", bool_text(fallback)}});
                // Keeps the next attempt in this mode and tells responded() that a reply, if one
                // comes, was won with it.
                tls12_sticky_ = cap;
            }
            ++attempt_;
            co_return again();
        }
        // The error stays retryable when a transient failure has used up the attempts, so the
        // caller can still decide to try later. The text is redacted because it is built from the
        // failure's details.
        co_return done(plain_error(config::redact_secrets(secrets(), retry::open_failure_message(e, env_)), transient));
    }

    // Outcome C: a response with a status.
    async::Task<Step> responded(const RetryPolicy& policy, std::unique_ptr<HttpTransfer> transfer, bool signed_attempt) {
        // Status and headers are taken before the transfer is moved into the result or reset by a
        // retry.
        const std::uint16_t status = transfer->status();
        HeaderList headers = transfer->headers();
        std::vector<std::pair<std::string, std::string>> fields = {
            {"phase", "response_headers"}, {"attempt", std::to_string(attempt_)},
            {"pool_refreshed", bool_text(pool_refreshed_)}, {"status", std::to_string(status)}};
        if (auto id = retry::upstream_request_id(headers)) fields.emplace_back("upstream_request_id", *id);
        log(LogLevel::info, detail::kTargetOpenAiCompat, "provider response headers received", std::move(fields));
        // A response of whatever status proves that the connection worked, so the TLS 1.2 choice
        // is recorded now. Clearing the flag keeps it from being recorded again by a later
        // response.
        if (tls12_sticky_) {
            config::system_proxy::mark_tls12_fallback_learned();
            tls12_sticky_ = false;
        }
        // The secrets travel with the open response, so that its reader can redact what arrives
        // later.
        if (status >= 200 && status <= 299) co_return done(OpenResponse{std::move(transfer), status, std::move(headers), secrets()});

        // A 401 on a signed attempt leads to one refresh per opening. If the refresh reports a
        // change, the request is replayed; if it reports none, control falls through to the
        // ordinary error path below; a failed refresh ends the opening. A second 401 after a
        // refresh is reported as an expired sign-in.
        if (status == 401 && r_.gateway_auth && signed_attempt) {
            if (auth_refreshed_) {
                co_await drain(*transfer);
                co_return done(retry::auth_expired_error());
            }
            // Set before the refresh is awaited, so that the replay cannot start another one.
            auth_refreshed_ = true;
            std::optional<std::variant<bool, AuthFailure>> answer = co_await until_cancelled(r_.gateway_auth->refresh());
            if (!answer) co_return done(cancelled_error());
            std::variant<bool, AuthFailure> refreshed_auth = std::move(*answer);
            if (auto* changed = std::get_if<bool>(&refreshed_auth)) {
                if (*changed) {
                    co_await drain(*transfer);
                    co_return again();  // replay at once with the same attempt number
                }
            } else {
                const AuthFailure& f = std::get<AuthFailure>(refreshed_auth);
                co_await drain(*transfer);
                if (f.kind == AuthFailureKind::expired) co_return done(retry::auth_expired_error());
                if (f.kind == AuthFailureKind::refresh_transient)
                    co_return done(with_code(f.message, "authentication_refresh_transient", true));
                co_return done(with_code(f.message, auth_failure_code(f.kind), false));
            }
        }

        const auto retry_after = retry::parse_retry_after(headers, clock_.wall_now());
        // A wait the budget cannot hold goes back to the caller with its delay, not to a time-out.
        const bool wait_fits = !retry_after || clock_.mono_now() + *retry_after < deadline_;
        if (retry::status_retry_allowed(status, r_.caller_handles_rate_limit) && attempt_ < policy.max_attempts && wait_fits) {
            transfer.reset();
            std::optional<ProviderError> slept =
                co_await sleep(retry_after ? *retry_after : retry::backoff_delay(attempt_, policy, clock_.wall_now()));
            if (slept) co_return done(*slept);
            ++attempt_;
            co_return again();
        }
        ProviderError err = co_await failure(status, *transfer, retry_after);
        co_return done(std::move(err));
    }

    // Awaits `task`, abandoning it when the request's token is cancelled: nothing when it was.
    template <typename T>
    async::Task<std::optional<T>> until_cancelled(async::Task<T> task) {
        // Without a token there is nothing to race against, and the task is simply awaited.
        if (!cancel_) co_return co_await std::move(task);
        Result<T> got = co_await async::with_cancel(*cancel_, std::move(task));
        if (!got) {
            if (got.error().kind() == ErrorKind::cancelled) co_return std::nullopt;
            throw async::Cancelled();
        }
        co_return std::move(*got);
    }

    static Step done(std::variant<OpenResponse, ProviderError> result) {
        Step s;
        s.result = std::move(result);
        return s;
    }
    static Step again() {
        Step s;
        s.next = Step::Next::attempt;
        return s;
    }

    void log(LogLevel level, std::string_view target, std::string message,
             std::vector<std::pair<std::string, std::string>> fields) const {
        write_log(level, target, std::move(message), std::move(fields), r_.request_id);
    }

    // Joins the request's own secrets with those met while building its headers, such as a fresh
    // bearer token. Built on each call, so it includes what the latest attempt added.
    config::SecretSet secrets() const {
        config::SecretSet s = request_secrets(r_);
        s.insert(secrets_.begin(), secrets_.end());
        return s;
    }

    async::Task<ProviderError> failure(std::uint16_t status, HttpTransfer& transfer, std::optional<milliseconds> retry_after) {
        ProviderError err;
        if (retry_after) err.retry_after_ms = static_cast<std::uint64_t>(retry_after->count());
        std::string raw = co_await read_body_text_async(transfer, kErrorBodyLimit, to_steady(deadline_), cancel_);
        // Redaction comes before the body is classified or parsed, so the messages and codes drawn
        // from it below start from the cleaned text.
        const std::string body = config::redact_secrets(secrets(), raw);
        if (r_.classify_status) {
            // The provider's own classifier has the first say; just the status and delay it left
            // open are filled in. When it returns nothing, the general rules below apply.
            if (std::optional<ProviderError> own = r_.classify_status(status, body)) {
                if (!own->http_status) own->http_status = status;
                if (!own->retry_after_ms) own->retry_after_ms = err.retry_after_ms;
                co_return std::move(*own);
            }
        }
        const std::string text = openai_compat::error_text(body);
        const auto code = openai_compat::body_error_code_of_text(body);
        // A 404 or 405 can mean a missing model or a wrong base URL, so these two are looked at
        // more closely. If the text or code points to the model, the message is about the model;
        // otherwise it shows the address and, where there is one, a hint for correcting it.
        if (status != 404 && status != 405) {
            err.message = retry::provider_error_text(status, text);
        } else if (retry::is_model_not_found(text, code ? std::optional<std::string_view>(*code) : std::nullopt)) {
            const std::string lower = detail::ascii_lower(text);
            if (status == 404 && detail::contains(lower, "no endpoints found") && !detail::contains(lower, "data policy"))
                err.message = model_unusable_text(status, text);
            else
                err.message = retry::provider_error_text(status, text);
        } else {
            const auto hint = openai_compat::base_url_hint(r_.url);
            err.message = address_missing_text(status, openai_compat::display_url(r_.url),
                                               hint ? std::optional<std::string_view>(*hint) : std::nullopt, text);
        }
        err.http_status = status;
        // Describes the status, not the attempts left: a 503 that outlasted the retries is still
        // marked retryable for the caller.
        err.retryable = retry::is_retryable_status(status);
        err.code = code.value_or("");
        co_return err;
    }

    async::Task<void> drain(HttpTransfer& transfer) {
        // Reads off the rest of the body, within the size limit and the deadline, since an
        // HTTP/1.1 connection can carry another request only after the previous body has been
        // consumed.
        std::string dropped = co_await read_body_text_async(transfer, kErrorBodyLimit, to_steady(deadline_), cancel_);
        (void)dropped;
    }

    // The deadline itself counts as expired, in line with sleep() and with the strict comparison
    // for Retry-After.
    bool expired() const { return clock_.mono_now() >= deadline_; }

    ProviderError budget_error() const {
        log(LogLevel::warn, detail::kTargetRetry, "provider open retry budget exhausted",
            {{"phase", "response_headers"}, {"budget_ms", ms_text(budget_)}});
        return with_code("等待响应头超时：连接恢复与重试总等待已达到 " + std::to_string(duration_cast<seconds>(budget_).count()) +
                             "s，请稍后重试",
                         "open_timeout", false);
    }

    // A real deadline for waits on transfers, from a deadline of the injected clock.
    steady_clock::time_point to_steady(Clock::MonoTime t) const {
        // Carries over the time left, not the reading, because an injected clock may have another
        // origin. If it reads 100 s and `t` is 130 s, the result is 30 s from the real now; a `t`
        // already past gives a point in the past.
        auto left = t - clock_.mono_now();
        return steady_clock::now() + duration_cast<steady_clock::duration>(left);
    }

    // Sleeps for the delay; a cancellation ends it at once, and the budget ends the opening.
    async::Task<std::optional<ProviderError>> sleep(milliseconds delay) {
        const auto now = clock_.mono_now();
        // A delay that reaches the deadline is shortened to it and then ends in budget_error: with
        // 5 s left and a delay of 8 s, it sleeps 5 s and gives up. Cancellation is tested first
        // and wins. An empty result means the full delay was slept.
        const bool past_budget = now + delay >= deadline_;
        const auto d = past_budget ? duration_cast<milliseconds>(deadline_ - now) : delay;
        const bool slept = co_await detail::sleep_on(clock_, d, cancel_);
        if (!slept) co_return cancelled_error();
        if (past_budget) co_return budget_error();
        co_return std::nullopt;
    }

    const OpenRequest& r_;
    Clock& clock_;
    const EnvSnapshot& env_;
    const CancelToken* cancel_;
    const milliseconds budget_;
    const Clock::MonoTime deadline_;
    // Counts from 1 and grows after a completed backoff; the replay after a sign-in refresh leaves
    // it alone.
    std::uint32_t attempt_ = 1;
    bool pool_refreshed_ = false;
    bool tls12_sticky_ = false;
    bool auth_refreshed_ = false;
    bool first_attempt_ = true;
    config::SecretSet secrets_;
};

}  // namespace

// The coroutine keeps a reference to `request`, so the caller must keep it alive until the task
// has finished.
async::Task<std::variant<OpenResponse, ProviderError>> open_with_retry(const OpenRequest& request) {
    Opening opening(request);
    co_return co_await opening.run();
}

}  // namespace quorvel::capabilities::provider

namespace quorvel::capabilities::provider::retry {

// Doubles the base per attempt, caps it, then spreads it from three quarters to just under five
// quarters of the capped value. With base 500, max 1500 and attempt 3: 500 * 4 = 2000, capped to
// 1500; halfway through a second the result is 1500 - 375 + 375 = 1500. The cap applies before the
// spread, so a result can exceed max_delay by up to a quarter.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const RetryPolicy& policy, Clock::WallTime now) {
    using namespace std::chrono;
    // Attempts 0 and 1 both give exponent 0. The ceiling of 16 limits the factor to 65,536 and
    // keeps the shift valid for large attempt numbers.
    const std::uint32_t k = std::min<std::uint32_t>(attempt >= 1 ? attempt - 1 : 0, 16);
    const auto base_ms = static_cast<unsigned long long>(std::max<long long>(0, policy.base_delay.count()));
    const auto max_ms = static_cast<unsigned long long>(std::max<long long>(0, policy.max_delay.count()));
    const unsigned long long factor = 1ull << k;
    // Divides before multiplying, so an overflow is caught and becomes the largest value, which
    // the cap then brings down.
    unsigned long long d = base_ms > ~0ull / factor ? ~0ull : base_ms * factor;
    const unsigned long long g = std::min(d, max_ms);
    const auto since = now.time_since_epoch();
    // The spread comes from the fraction of the current second instead of a random generator, so
    // the same `now` gives the same delay.
    const auto sub = duration_cast<nanoseconds>(since - duration_cast<seconds>(since)).count();
    double f = std::min(static_cast<double>(sub) / 1e9, 0.9999999999999998);
    // A time before the epoch has a negative fraction; without this the converted term would be
    // negative and could not be held unsigned.
    if (f < 0) f = 0;
    const unsigned long long result = g - g / 4 + static_cast<unsigned long long>(std::floor(static_cast<double>(g / 2) * f));
    return milliseconds(static_cast<long long>(result));
}

// Takes a number of seconds or an HTTP date. A missing, blank, non-ASCII or unreadable value gives
// nothing, and the caller falls back to its backoff; a readable one ends up between 0 and
// kMaxRetryAfter.
std::optional<std::chrono::milliseconds> parse_retry_after(const HeaderList& headers, Clock::WallTime now) {
    using namespace std::chrono;
    auto raw = find_header(headers, "retry-after");
    if (!raw) return std::nullopt;
    std::string v(detail::trim(*raw));
    if (v.empty()) return std::nullopt;
    for (unsigned char c : v)
        if (c >= 0x80) return std::nullopt;
    const milliseconds cap = kMaxRetryAfter;
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Leading zeros go first, so that "0000000000000005" counts as one digit and not as an
        // overlong number. For a value of zeros alone the search finds nothing, min() yields an
        // empty view, and "0" is used below.
        const std::string_view digits = std::string_view(v).substr(std::min(v.find_first_not_of('0'), v.size()));
        // Twelve digits times 1000 stay below 10^15 and fit a long long, so stoll and the product
        // cannot overflow; anything longer is past the cap anyway.
        if (digits.size() > 12) return cap;
        return std::min(milliseconds(std::stoll(std::string(digits.empty() ? "0" : digits)) * 1000), cap);
    }
    for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm tm{};
        const char* end = ::strptime(v.c_str(), fmt, &tm);
        // The whole value has to match; text left over after the date rejects the format and the
        // next one is tried.
        if (!end || *end != '\0') continue;
        // Compared in seconds first: a date centuries ahead does not fit the clock's nanoseconds.
        const std::time_t at = ::timegm(&tm);
        const std::time_t now_secs = system_clock::to_time_t(now);
        if (at <= now_secs) return milliseconds(0);
        if (at - now_secs > duration_cast<seconds>(cap).count()) return cap;
        // Here the fraction of the current second counts: at 10.4 s, a date at 12 s gives 1600 ms.
        // The lower bound guards against a clock that rounds when converted to whole seconds.
        return std::max(duration_cast<milliseconds>(system_clock::from_time_t(at) - now), milliseconds(0));
    }
    return std::nullopt;
}

// Decides both whether the opening tries again and how the final error is flagged. A 401 is not
// listed, as waiting does not cure it; responded() handles it by a refresh.
bool is_retryable_status(std::uint16_t s) {
    return s == 408 || s == 425 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504 || s == 529;
}

bool status_retry_allowed(std::uint16_t status, bool caller_handles_rate_limit) {
    // The caller's claim on 429 stops the retry here, but the error built for it is still flagged
    // retryable, since failure() asks is_retryable_status directly.
    if (status == 429 && caller_handles_rate_limit) return false;
    return is_retryable_status(status);
}

// Shared by the two ways a sign-in ends: a second 401 after a refresh, and a refresh that itself
// reports expiry. The status is set by hand so that both look the same to the caller.
ProviderError auth_expired_error() {
    ProviderError e = plain_error(auth_expired_text());
    e.code = "authentication_expired";
    e.http_status = 401;
    return e;
}

}  // namespace quorvel::capabilities::provider::retry
