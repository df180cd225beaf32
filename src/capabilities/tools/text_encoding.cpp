// The file tools' decoding policy.
#include "capabilities/tools/text_encoding.hpp"

#include <algorithm>
#include <cctype>

#include "base/utf8.hpp"
#include "capabilities/text/transcode.hpp"

namespace quorvel::capabilities::tools::text_encoding {

// Turns file bytes into UTF-8 text and back. Decoding settles on one encoding, from a byte-order
// mark or else the caller's fallback, and reports malformed input beside the text instead of
// failing. The legacy path checks the file's extension first and then turns any malformed result
// into no text at all.
DecodedText decode_text(std::string_view bytes, const char* fallback) {
    const char* encoding = fallback;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        encoding = "UTF-8";
        bytes.remove_prefix(3);
    } else if (bytes.substr(0, 2) == "\xFF\xFE") {
        encoding = "UTF-16LE";
        bytes.remove_prefix(2);
    } else if (bytes.substr(0, 2) == "\xFE\xFF") {
        encoding = "UTF-16BE";
        bytes.remove_prefix(2);
    }
    DecodedText out;
    out.encoding = encoding;
    // UTF-8 needs no conversion: valid bytes are copied as they are, and invalid ones are decoded
    // lossily with the flag set.
    if (std::string_view(encoding) == "UTF-8") {
        out.malformed = !utf8::is_valid(bytes);
        out.text = out.malformed ? utf8::decode_lossy(bytes) : std::string(bytes);
        return out;
    }
    text::Decoded decoded = text::decode_from(bytes, encoding);
    out.text = std::move(decoded.text);
    out.malformed = decoded.malformed;
    return out;
}

std::optional<std::string> decode_legacy_text(const std::filesystem::path& path, std::string_view bytes) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    // A name with no dot, or only a leading one as in ".md", counts as having no extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = name.substr(dot + 1);
    if (!utf8::is_valid(extension)) return std::nullopt;
    // The listed extensions are lower case, so "NOTES.TXT" matches only after this step.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(kTextExtensions.begin(), kTextExtensions.end(), extension) == kTextExtensions.end())
        return std::nullopt;
    DecodedText decoded = decode_text(bytes, "GB18030");
    if (decoded.malformed) return std::nullopt;
    return std::move(decoded.text);
}

std::optional<std::string> encode_legacy_text(std::string_view text, bool legacy) {
    if (!legacy) return std::string(text);
    return text::encode_to(text, "GB18030");
}

}  // namespace quorvel::capabilities::tools::text_encoding
