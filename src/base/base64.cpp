// Standard base64 with padding, through OpenSSL.
#include "base/base64.hpp"

#include <openssl/evp.h>

namespace quorvel {

// Encodes in one pass into a string sized beforehand.
std::string base64_encode(std::string_view bytes) {
    // Rounds up to whole groups: 4 bytes give 4 * (6 / 3) = 8 characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // OpenSSL also writes a NUL after the text, landing on the string's own terminator.
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace quorvel
