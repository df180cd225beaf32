// HMAC-SHA256 verification of signed gateway requests, on OpenSSL directly.
#include "peers/gateway_check.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace quorvel::test_peers {
namespace {

// Checks a recorded gateway request by rebuilding its signature from the request and the shared
// key. gateway_refusal() tests the form of the headers first, then the HMAC, then the nonce, and
// returns the first reason to refuse. The caller owns the set of seen nonces and must pass the
// same one for each request if replays are to be caught.
std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

bool lower_hex(const std::string& s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::optional<std::string> gateway_refusal(const RecordedRequest& request, const std::string& key,
                                           std::set<std::string>& seen) {
    const auto sig = request.header("X-Quorvel-Sig");
    const auto ts = request.header("X-Quorvel-Ts");
    const auto nonce = request.header("X-Quorvel-Nonce");
    // Later lines dereference these headers, so their presence has to be settled first.
    if (!sig || !ts || !nonce || request.header("X-Quorvel-Alg") != "1" || !request.header("X-Quorvel-Ver"))
        return "missing signing headers";
    if (request.header("X-Quorvel-Ver")->size() != 5) return "bad signing version";
    if (!lower_hex(*nonce, 32)) return "bad nonce";
    if (ts->empty() || ts->find_first_not_of("0123456789") != std::string::npos) return "bad timestamp";
    if (!request.header("authorization") || !request.header("authorization")->starts_with("Bearer ")) return "no bearer token";

    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(request.body.data()), request.body.size(), digest);
    // Without a question mark find gives npos and substr keeps the whole target; /v1/x?a=1 becomes
    // /v1/x.
    std::string path = request.target.substr(0, request.target.find('?'));
    // Five fields joined by single newlines, with none at the end; a signer must match this byte
    // for byte.
    const std::string text = request.method + "\n" + path + "\n" + *ts + "\n" + *nonce + "\n" + hex(digest, sizeof digest);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &length);
    if (*sig != "v1:" + hex(mac, length)) return "signature mismatch";
    // The nonce is stored only after the signature matches, so a request refused earlier does not
    // use it up.
    if (!seen.insert(*nonce).second) return "nonce replayed";
    return std::nullopt;
}

}  // namespace quorvel::test_peers
