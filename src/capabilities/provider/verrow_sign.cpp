// The model gateway's request signer.
#include "capabilities/provider/verrow_sign.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>

#include "base/async/runtime.hpp"
#include "base/hash.hpp"
#include "capabilities/provider/detail/text_util.hpp"

namespace quorvel::capabilities::provider::verrow_sign {
namespace {

// Each byte gives two digits, high half first, leading zero kept: 0x0A becomes "0a". The output
// length is thus always 2n.
std::string hex_of(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

AuthFailure failure(AuthFailureKind kind, std::string message) { return AuthFailure{kind, std::move(message)}; }

// Sorts a failed refresh by whether trying again can help. Timeouts, connect failures and statuses
// 408, 425, 429 and 5xx are transient; other statuses from 400 up mean the login has expired. So
// 503 is transient and 401 expired, while 302, or an HTTP failure without a status, falls through
// to signing_failed.
AuthFailure classified(const auth::RefreshFailure& f) {
    using Kind = auth::RefreshFailure::Kind;
    if (f.kind == Kind::timeout || f.kind == Kind::connect) return failure(AuthFailureKind::refresh_transient, f.message);
    if (f.kind == Kind::http && f.status) {
        const std::uint16_t s = *f.status;
        // Must come before the general 4xx test, which would otherwise report 408, 425 and 429 as
        // an expired login.
        if (s == 408 || s == 425 || s == 429 || s >= 500) return failure(AuthFailureKind::refresh_transient, f.message);
        if (s >= 400) return failure(AuthFailureKind::expired, f.message);
    }
    return failure(AuthFailureKind::signing_failed, f.message);
}

}  // namespace

// Surrounding white space is cut off, since a stray newline in the variable would change every
// signature.
std::optional<std::string> signing_key_from(const EnvSnapshot& env) {
    auto value = env.get(kSigningKeyVariable);
    if (!value || detail::trim(*value).empty()) return std::nullopt;
    return std::string(detail::trim(*value));
}

std::string signature(std::string_view key, std::string_view method, std::string_view path, std::string_view timestamp,
                      std::string_view nonce, std::string_view body) {
    std::string text;
    // The 68 covers the 64 hexadecimal digits of the body's hash and the four newlines.
    text.reserve(method.size() + path.size() + timestamp.size() + nonce.size() + 68);
    text.append(method).append("\n").append(path).append("\n").append(timestamp).append("\n").append(nonce).append("\n");
    // The last line has no newline after it; adding one would change the signature.
    text.append(hash::sha256_hex(body));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &length);
    // SHA-256 yields 32 bytes, so the result has 64 digits.
    return hex_of(mac, length);
}

bool login_usable(const auth::StoredAuth& login) { return !login.access_token.empty() && !login.user.id.empty(); }

VerrowGatewayAuth::VerrowGatewayAuth(std::shared_ptr<auth::LoginStore> store, SignTarget target,
                                     std::optional<std::string> signing_key, const Clock* clock)
    : store_(std::move(store)), target_(std::move(target)), signing_key_(std::move(signing_key)), clock_(clock) {}

// Every call makes a new nonce and timestamp, so a repeated attempt must be signed again. The
// body's hash is part of the signature: the caller has to send exactly the bytes passed here.
// Login and key are checked first, and a missing one is reported as `unavailable`.
std::variant<SignedRequest, AuthFailure> VerrowGatewayAuth::sign(const std::string& body) {
    Result<auth::StoredAuth> login = store_->load_fresh_auth();
    if (!login) return failure(AuthFailureKind::unavailable, login.error().to_string());
    if (!login_usable(*login)) return failure(AuthFailureKind::unavailable, std::string(kInvalidLogin));
    if (!signing_key_)
        return failure(AuthFailureKind::unavailable,
                       "the model gateway's signing key is not set: set " + std::string(kSigningKeyVariable));

    unsigned char nonce_bytes[16];
    if (RAND_bytes(nonce_bytes, sizeof nonce_bytes) != 1) {
        // The general text stays in place when OpenSSL has no queued error to describe.
        char reason[256] = "the secure random source failed";
        if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
        return failure(AuthFailureKind::signing_failed, std::string("secure nonce generation failed: ") + reason);
    }
    // Sixteen random bytes become 32 hexadecimal digits, and that text, not the raw bytes, is what
    // gets signed.
    const std::string nonce = hex_of(nonce_bytes, sizeof nonce_bytes);
    const Clock& clock = clock_ ? *clock_ : system_clock();
    // Whole seconds since the epoch. The same string is signed and sent in X-Quorvel-Ts;
    // formatting it twice could make the two differ.
    const std::string timestamp =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());

    SignedRequest signed_request;
    signed_request.bearer_token = login->access_token;
    signed_request.extra_headers = {
        {"X-Quorvel-Sig", "v1:" + signature(*signing_key_, target_.method, target_.path, timestamp, nonce, body)},
        {"X-Quorvel-Ts", timestamp},
        {"X-Quorvel-Nonce", nonce},
        {"X-Quorvel-Alg", "1"},
        {"X-Quorvel-Ver", std::string(kSigningVersion)},
    };
    return signed_request;
}

// Checks that there is something to refresh with, runs the exchange on a blocking thread, then
// reads the store again. The bool is the store's own answer, passed on unchanged.
async::Task<std::variant<bool, AuthFailure>> VerrowGatewayAuth::refresh() {
    std::optional<auth::StoredAuth> current = store_->load();
    if (!current || !current->refresh_token || current->refresh_token->empty())
        co_return failure(AuthFailureKind::unavailable, "Verrow gateway rejected a request without an OAuth token");
    if (current->user.id.empty())
        co_return failure(AuthFailureKind::unavailable, "Verrow gateway auth identity is unavailable");

    // The job captures the store and the login themselves, not `this`, so it doesn't depend on
    // this object while it runs.
    std::shared_ptr<auth::LoginStore> store = store_;
    auto job = [store, login = std::move(*current)] { return store->refresh_access_token(login); };
    // A starting value only: it is either overwritten by the result or left unread, because the
    // catch branch returns.
    std::variant<bool, auth::RefreshFailure> refreshed = auth::RefreshFailure{};
    try {
        refreshed = co_await async::spawn_blocking(job);
    } catch (const std::exception& e) {
        co_return failure(AuthFailureKind::signing_failed, std::string("authentication recovery task failed: ") + e.what());
    }
    if (auto* f = std::get_if<auth::RefreshFailure>(&refreshed)) co_return classified(*f);
    // A refresh without an error isn't enough: the next sign() needs a stored login with a token
    // and a user id.
    std::optional<auth::StoredAuth> after = store_->load();
    if (!after || !login_usable(*after)) co_return failure(AuthFailureKind::unavailable, std::string(kInvalidLogin));
    co_return std::get<bool>(refreshed);
}

}  // namespace quorvel::capabilities::provider::verrow_sign
