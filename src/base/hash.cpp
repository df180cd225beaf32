// Content hashes: SipHash-1-3 written out, SHA-256 through OpenSSL.
#include "base/hash.hpp"

#include <openssl/evp.h>

namespace quorvel::hash {

namespace {

// Computes SipHash-1-3 directly and SHA-256 through OpenSSL, and writes hashes as lower-case
// hexadecimal. siphash13 feeds eight-byte words through SipState, adds a last word with the tail
// and the length, and folds the state after three closing rounds.
constexpr char kHexDigits[] = "0123456789abcdef";

// b must lie between 1 and 63; with 0 the right shift would be by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    // With both keys 0 the initial constants stand as they are.
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Shifting byte by byte makes the result independent of byte order and alignment. n may be at most
// 8; 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(p[i]) << (8 * i);
    return m;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t len = bytes.size();
    const std::size_t full = len / 8 * 8;
    SipState s;
    for (std::size_t at = 0; at < full; at += 8) s.block(load_le(p + at, 8));
    // For 11 bytes, full is 8: bytes 8 to 10 fill the low three bytes and 11 goes into the top
    // one. A multiple of eight still gets this word, with the length alone.
    s.block((std::uint64_t(len & 0xFF) << 56) | load_le(p + full, len - full));
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string hex16(std::uint64_t value) {
    std::string out(16, '0');
    // Fills from the right, so 0x2a becomes fourteen zeros and then 2a.
    for (int k = 15; k >= 0; --k, value >>= 4) out[static_cast<std::size_t>(k)] = kHexDigits[value & 0xF];
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHexDigits[digest[i] >> 4]);
        out.push_back(kHexDigits[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace quorvel::hash
