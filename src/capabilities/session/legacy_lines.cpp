// The legacy transcript line loop shared by recall and the worklog.
#include "capabilities/session/legacy_lines.hpp"

#include <unistd.h>

#include <memory>
#include <string>

#include "capabilities/session/files.hpp"
#include "capabilities/session/line_reader.hpp"
#include "capabilities/session/store_error.hpp"
#include "capabilities/session/transcript.hpp"

namespace quorvel::capabilities::session {

Result<std::uint64_t> read_legacy_lines(const std::filesystem::path& file,
                                        const std::function<Result<void>(std::string_view line)>& on_line) {
    const std::uint64_t len = QV_TRY(regular_file_len(file));
    if (len > kTranscriptLimit) return too_large("transcript", kTranscriptLimit, len);
    UniqueFd fd = QV_TRY(open_regular_file(file));
    // The length is measured again on the open descriptor, because the file at this path may have
    // grown or been replaced since the check by path. Reading then starts back at the first byte.
    if (const off_t opened = ::lseek(fd.get(), 0, SEEK_END); opened >= 0) {
        if (static_cast<std::uint64_t>(opened) > kTranscriptLimit)
            return too_large("transcript", kTranscriptLimit, static_cast<std::uint64_t>(opened));
        ::lseek(fd.get(), 0, SEEK_SET);
    }
    auto reader = std::make_unique<LineReader>(fd.get());
    std::string line;
    std::uint64_t read = 0;
    std::uint64_t lines = 0;
    // The cap is one byte above the line limit, so an overlong line comes back with exactly limit
    // + 1 bytes and is refused without being read whole. The line feed counts towards the limit.
    while (QV_TRY(reader->next(line, kTranscriptLineLimit + 1, file))) {
        if (line.size() > kTranscriptLineLimit) return too_large("transcript line", kTranscriptLineLimit, line.size());
        read += line.size();
        if (read > kTranscriptLimit) return too_large("transcript", kTranscriptLimit, read);
        // Checked before counting, so a file with exactly the permitted number of lines passes and
        // the next line fails before `on_line` sees it.
        if (lines == kTranscriptLinesLimit) return too_large("transcript lines", kTranscriptLinesLimit, lines + 1);
        ++lines;
        std::string_view text = line;
        // One line feed goes first, then one carriage return, so "a\r\n" gives "a" and a blank
        // line gives an empty view. The view points into `line`, which the next read overwrites,
        // so `on_line` must copy what it keeps.
        if (text.ends_with('\n')) text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        QV_TRY(on_line(text));
    }
    return read;
}

}  // namespace quorvel::capabilities::session
