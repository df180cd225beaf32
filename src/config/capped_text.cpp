// The capped text read: regular files only, cut at a character boundary, strict UTF-8.
#include "config/capped_text.hpp"

#include <cerrno>
#include <system_error>

#include "base/read_file.hpp"
#include "base/utf8.hpp"

namespace quorvel::config {

namespace {

Error not_regular_file() { return Error(ErrorKind::invalid_input, "not a regular file"); }

// The length of `bytes` without a last character that the cut split, when what is left of it
// could still begin a valid character.
std::size_t capped_text_whole_length(std::string_view bytes) {
    std::size_t start = bytes.size();
    for (int back = 0; back < 3 && start > 0; ++back) {
        --start;
        if ((static_cast<unsigned char>(bytes[start]) & 0xC0) != 0x80) break;
    }
    if (start == bytes.size()) return start;
    const std::string_view tail = bytes.substr(start);
    const utf8::Decoded last = utf8::decode(tail);
    // An incomplete character is invalid over all its bytes; a wrong byte ends the subpart early.
    const auto lead = static_cast<unsigned char>(tail[0]);
    if (!last.valid && last.length == tail.size() && lead >= 0xC2 && lead <= 0xF4) return start;
    return bytes.size();
}

}  // namespace

Result<CappedText> read_text_capped(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return errno_error(ec.value(), path.string());
    if (!std::filesystem::is_regular_file(status)) return not_regular_file();

    auto read = read_regular_file(path, kTextFileCap + 1);
    if (!read) {
        // The file behind the path changed since it was looked at: the opened one is checked too.
        const OsErrorCode* os = read.error().detail<OsErrorCode>();
        if (os ? os->code == EISDIR : read.error().kind() == ErrorKind::invalid_data) return not_regular_file();
        return std::move(read).error();
    }
    CappedText out{std::move(read).value(), false};
    if (out.text.size() > kTextFileCap) {
        out.text.resize(kTextFileCap);
        out.text.resize(capped_text_whole_length(out.text));
        out.truncated = true;
    }
    if (!utf8::is_valid(out.text)) return Error(ErrorKind::invalid_data, "file is not valid UTF-8");
    return out;
}

}  // namespace quorvel::config
