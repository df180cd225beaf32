// The operations every world inherits, built on read and write; error texts.
#include "capabilities/world/world.hpp"

#include <cstring>
#include <utility>

#include "base/utf8.hpp"

namespace quorvel::capabilities::world {

// Turns error numbers and paths into message text and builds the text operations on the virtual
// read and write. replace_text goes through read_text and write_text, so it works on UTF-8 files
// only, and each failure returns before anything is written.
std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

WorldError os_error(int code) { return WorldError{WorldErrorKind::Io, os_error_text(code)}; }

std::string path_text(const std::filesystem::path& path) { return utf8::decode_lossy(path.native()); }

async::Task<WorldResult<std::string>> World::read_text(std::filesystem::path path) const {
    // Passes a copy, because the path is still needed for the error message below.
    auto bytes = co_await read(path);
    if (!bytes) co_return std::move(bytes).error();
    if (!utf8::is_valid(*bytes))
        co_return WorldError{WorldErrorKind::NotText, path_text(path) + " is not UTF-8 text"};
    co_return std::move(*bytes);
}

async::Task<WorldResult<void>> World::write_text(std::filesystem::path path, std::string text) const {
    co_return co_await write(std::move(path), std::move(text));
}

async::Task<WorldResult<void>> World::replace_text(std::filesystem::path path, std::string old_text,
                                                   std::string new_text) const {
    auto text = co_await read_text(path);
    if (!text) co_return std::move(text).error();
    const std::string& current = *text;
    const std::size_t at = current.find(old_text);
    if (at == std::string::npos)
        co_return WorldError{WorldErrorKind::NotFound, "the text to replace was not found"};
    // An empty old_text is found at 0 and would fit everywhere, so it is refused here. For "ab" in
    // "ab ab" the second search starts at 2, finds 3 and refuses too.
    if (old_text.empty() || current.find(old_text, at + old_text.size()) != std::string::npos)
        co_return WorldError{WorldErrorKind::Refused, "the text to replace is not unique; include more context"};
    std::string replaced;
    // Cannot underflow, since old_text was found inside current: 10 bytes with 3 replaced by 5
    // reserve 12.
    replaced.reserve(current.size() - old_text.size() + new_text.size());
    replaced.append(current, 0, at);
    replaced += new_text;
    replaced.append(current, at + old_text.size());
    co_return co_await write_text(std::move(path), std::move(replaced));
}

}  // namespace quorvel::capabilities::world
