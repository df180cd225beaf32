// uchardet over a bounded sample, with one correction where its guess is known to go wrong.
#include "capabilities/charset/detect.hpp"

#include <memory>
#include <type_traits>

#include <uchardet.h>

#include "base/text.hpp"

namespace quorvel::capabilities::charset {

namespace {

// The detector's work grows with the bytes above ASCII (about half a second per MiB of binary
// data); this many of them settle its guess, however long the plain text around them.
constexpr std::size_t kDetectorNonAsciiBytes = 64 * 1024;

std::string_view detector_sample(std::string_view bytes) {
    std::size_t non_ascii = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80 && ++non_ascii == kDetectorNonAsciiBytes)
            return bytes.substr(0, i + 1);
    }
    return bytes;
}

std::string detector_guess(std::string_view bytes) {
    struct Closer {
        void operator()(uchardet_t d) const { uchardet_delete(d); }
    };
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, Closer> detector(uchardet_new());
    if (!detector) return {};
    const std::string_view sample = detector_sample(bytes);
    if (uchardet_handle_data(detector.get(), sample.data(), sample.size()) != 0) return {};
    uchardet_data_end(detector.get());
    const char* name = uchardet_get_charset(detector.get());
    return name ? std::string(name) : std::string();
}

// Typographic quotes and dashes of windows-1252 in otherwise plain text read as IBM866 to the
// detector; they are the likelier reading.
bool looks_like_windows_1252(std::string_view bytes) {
    bool has_punctuation = false;
    bool has_letter = false;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x9F) return false;
        if (c >= 0x80) {
            const bool listed = (c >= 0x91 && c <= 0x97) || c == 0x99;
            if (!listed) return false;
            has_punctuation = true;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) has_letter = true;
    }
    return has_punctuation && has_letter;
}

}  // namespace

std::string detect_encoding(std::string_view bytes) {
    std::string guess = detector_guess(bytes);
    if (quorvel::text::ascii_iequals(guess, "IBM866") && looks_like_windows_1252(bytes)) guess = "windows-1252";
    return guess;
}

}  // namespace quorvel::capabilities::charset
