// Session log files: the first log in a folder and the header line of one.
#include "harness/session_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace quorvel::harness::session_files {

namespace fs = std::filesystem;

std::optional<std::string> first_line(const fs::path& file) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal device from becoming the process's controlling terminal.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    std::string line;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // End of file ends the line too, so an empty file gives an empty string, while none is
        // kept for failures.
        if (n == 0) return line;
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        const std::size_t end = chunk.find('\n');
        // Without a line feed in the chunk, end is npos and substr takes all of it: a 5000-byte
        // line is built from 4096 bytes and then 904, if the reads come back full.
        line.append(chunk.substr(0, end));
        if (end != std::string_view::npos) return line;
    }
}

std::optional<std::string> first_jsonl_stem(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path& path = it->path();
        // Directory order is unspecified, so with several logs any of them may come first. Only
        // the last extension goes: "a.b.jsonl" gives "a.b".
        if (path.extension() == ".jsonl") return path.stem().string();
    }
    return std::nullopt;
}

std::optional<SessionMeta> read_header(const fs::path& primary, const fs::path& secondary,
                                       std::string_view session_id) {
    const std::string name = std::string(session_id) + ".jsonl";
    std::error_code ec;
    // An error while checking counts as absent and selects the secondary folder. Once the primary
    // file exists, a failure to read it does not fall back.
    const fs::path file = fs::exists(primary / name, ec) ? primary / name : secondary / name;
    auto line = first_line(file);
    if (!line || !utf8::is_valid(*line)) return std::nullopt;
    auto value = json::parse(*line);
    if (!value) return std::nullopt;
    auto decoded = kernel::session::decode_log_line(*value);
    // A line that decodes as something other than a header also gives none.
    if (!decoded || !decoded->header) return std::nullopt;
    return std::move(decoded->header);
}

std::optional<SessionMeta> find_matching(const std::vector<std::string>& session_ids, const fs::path& primary,
                                         const fs::path& secondary, MetaField field, std::string_view wanted) {
    for (const std::string& id : session_ids) {
        auto header = read_header(primary, secondary, id);
        // An unset field matches nothing, not even an empty wanted value, and an id without a
        // readable header is passed over.
        if (header && ((*header).*field) && *((*header).*field) == wanted) return header;
    }
    return std::nullopt;
}

}  // namespace quorvel::harness::session_files
