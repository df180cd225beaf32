// ICU converters with callbacks that either mark malformed input or refuse unmappable output.
#include "capabilities/text/transcode.hpp"

#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include "base/utf8.hpp"
#include "capabilities/charset/encoding_labels.hpp"

namespace quorvel::capabilities::text {

namespace {

// unique_ptr skips the deleter for a null pointer, so a failed ucnv_open leads to no close call.
struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

struct DecodeFlag {
    bool malformed = false;
};

// Substitutes U+FFFD like the default callback and remembers that it had to.
void mark_malformed(const void* context, UConverterToUnicodeArgs* args, const char* units, int32_t length,
                    UConverterCallbackReason reason, UErrorCode* err) {
    // ICU also calls this for reset and close. The flag is declared after the converter and is
    // destroyed first, so the close call must not touch the context; this test keeps it away.
    if (reason == UCNV_ILLEGAL || reason == UCNV_UNASSIGNED || reason == UCNV_IRREGULAR)
        const_cast<DecodeFlag*>(static_cast<const DecodeFlag*>(context))->malformed = true;
    // The substitute callback reads its context as an option string, so it gets null rather than
    // the flag.
    UCNV_TO_U_CALLBACK_SUBSTITUTE(nullptr, args, units, length, reason, err);
}

}  // namespace

Decoded decode_from(std::string_view bytes, const char* encoding) {
    Decoded out;
    // Handled by hand, before any converter is opened. ASCII stays as it is and 0x80 to 0xFF
    // become U+F780 to U+F7FF, so no byte is malformed.
    if (std::string_view(encoding) == charset::kUserDefinedEncoding) {
        for (char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            utf8::append(out.text, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    Converter conv(ucnv_open(encoding, &status));
    if (U_FAILURE(status)) {
        out.malformed = true;
        return out;
    }
    DecodeFlag flag;
    ucnv_setToUCallBack(conv.get(), mark_malformed, &flag, nullptr, nullptr, &status);
    // Should the room run out, ICU reports an overflow and the result is empty and marked
    // malformed, not silently shortened.
    std::vector<UChar> units(bytes.size() * 2 + 16);
    const char* source = bytes.data();
    UChar* target = units.data();
    // Flushing marks the end of input, so a sequence cut off at the last byte reaches the callback
    // instead of waiting for more.
    ucnv_toUnicode(conv.get(), &target, units.data() + units.size(), &source, bytes.data() + bytes.size(), nullptr,
                   /*flush=*/true, &status);
    if (U_FAILURE(status)) {
        out.malformed = true;
        return out;
    }
    const int32_t count = static_cast<int32_t>(target - units.data());
    int32_t needed = 0;
    status = U_ZERO_ERROR;
    // The first pass only measures. Its overflow status is expected, hence the reset before the
    // second pass.
    u_strToUTF8WithSub(nullptr, 0, &needed, units.data(), count, 0xFFFD, nullptr, &status);
    out.text.resize(static_cast<std::size_t>(needed));
    status = U_ZERO_ERROR;
    int32_t substitutions = 0;
    // Unpaired surrogates, which UTF-16 input can carry, become U+FFFD here and are counted, which
    // keeps the output valid UTF-8.
    u_strToUTF8WithSub(out.text.data(), needed, &needed, units.data(), count, 0xFFFD, &substitutions, &status);
    out.malformed = flag.malformed || substitutions > 0 || U_FAILURE(status);
    return out;
}

std::optional<std::string> encode_to(std::string_view text, const char* encoding) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    // Overflow is the normal answer when measuring; another failure, such as invalid UTF-8, gives
    // none.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::vector<UChar> units(static_cast<std::size_t>(length) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8(units.data(), length + 1, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    Converter conv(ucnv_open(encoding, &status));
    if (U_FAILURE(status)) return std::nullopt;
    // The default callback would write a substitution character. Stopping leaves an error status
    // instead, so "€" into ISO-8859-1 gives none.
    ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::string out(static_cast<std::size_t>(length) * 4 + 16, '\0');
    char* target = out.data();
    const UChar* source = units.data();
    ucnv_fromUnicode(conv.get(), &target, out.data() + out.size(), &source, units.data() + length, nullptr,
                     /*flush=*/true, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Cuts the zero-filled remainder: ICU has advanced `target` just past the last byte written.
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
}

}  // namespace quorvel::capabilities::text
