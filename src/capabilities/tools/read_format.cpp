// The texts read_file builds.
#include "capabilities/tools/read_format.hpp"

#include <algorithm>
#include <cctype>
#include <iomanip>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "capabilities/codeintel/symbols.hpp"
#include "capabilities/tools/text_lines.hpp"

namespace quorvel::capabilities::tools::read_file {

// Builds the text a file read returns, from lines already split by the caller. Both window
// builders number and cut lines through format_line and stop at a byte budget, then say what was
// left out. Large sources can be shown as an outline whose offsets and limits feed the next read,
// and content that is not text gets a recovery hint instead. Line numbers count from 1 while
// `lines` is indexed from 0, hence the n - 1 throughout. No state is kept between calls.
std::string format_line(std::size_t number, std::string_view line) {
    if (utf8::scalar_count(line) > kLineCut) {
        return std::to_string(number) + "\t" + std::string(utf8::truncate_scalars(line, kLineCut)) +
               "... (line truncated to " + std::to_string(kLineCut) + " chars)\n";
    }
    return std::to_string(number) + "\t" + std::string(line) + "\n";
}

std::string continuation_notice(std::string_view file_path, std::size_t start, std::size_t last, std::size_t total,
                                std::size_t limit) {
    const std::string head = "[Showing lines " + std::to_string(start) + "-" + std::to_string(last) + " of " +
                             std::to_string(total) + ". ";
    nlohmann::ordered_json next;
    next["file_path"] = std::string(file_path);
    next["limit"] = limit;
    next["offset"] = last + 1;
    std::string notice = head + "Continue with read_file(" + json::dump_compact(next) + ")]";
    // The JSON form repeats the file path, so its length grows with the path. From
    // kPlainNoticeFrom bytes on, the form without the path is used to keep the notice short.
    if (notice.size() < kPlainNoticeFrom) return notice;
    return head + "Continue reading the same file with offset=" + std::to_string(last + 1) +
           " and limit=" + std::to_string(limit) + ".]";
}

std::string single_window(std::string_view file_path, const std::vector<std::string_view>& lines, std::size_t start,
                          std::size_t limit) {
    const std::size_t total = lines.size();
    // An empty file ends up here even with start 1, as 0 >= 0. A start of 0 would wrap round to
    // the largest value and be reported as out of range too.
    if (start - 1 >= total)
        return "[no lines in requested range (start=" + std::to_string(start) + ", total=" + std::to_string(total) +
               ")]";
    const std::size_t end = std::min(start - 1 + limit, total);
    // Three endings: lines remain, so the notice tells how to go on; the end was reached from a
    // later start, so it is marked (end); the whole file was shown, so nothing is added.
    auto footer_after = [&](std::size_t last) -> std::string {
        if (last < total) return continuation_notice(file_path, start, last, total, limit);
        if (start > 1)
            return "[Showing lines " + std::to_string(start) + "-" + std::to_string(last) + " of " +
                   std::to_string(total) + " (end)]";
        return "";
    };
    std::string out;
    std::size_t last = start - 1;
    for (std::size_t n = start; n <= end; ++n) {
        std::string line = format_line(n, lines[n - 1]);
        // The footer is measured anew for each line because it depends on where the window would
        // stop, and it has to fit in the budget as well. The first line is taken whatever its
        // size, so a continued read always moves forward.
        if (!out.empty() && out.size() + line.size() + footer_after(n).size() > kSingleBudget) break;
        out += line;
        last = n;
    }
    return out + footer_after(last);
}

std::string multi_range(std::string_view file_path, const std::vector<std::string_view>& lines,
                        const std::vector<tool_args::RangeArg>& ranges) {
    const std::size_t total = lines.size();
    std::string out = "[Multi-range read of " + std::string(file_path) + " (" + std::to_string(total) +
                      " lines total).]\n";
    std::size_t shown = 0;
    bool stopped = false;
    for (const tool_args::RangeArg& range : ranges) {
        const std::size_t start = std::max<std::uint64_t>(range.offset.value_or(1), 1);
        const std::size_t limit = range.limit ? std::max<std::uint64_t>(*range.limit, 1) : kDefaultWindow;
        if (start - 1 >= total) {
            std::string beyond = "\n[Lines " + std::to_string(start) + "-\xE2\x80\xA6 : beyond end of file (" +
                                 std::to_string(total) + " lines total)]\n";
            out += beyond;
            // A range past the end counts as shown because it has been answered; asking for it
            // again would bring nothing new.
            ++shown;
            continue;
        }
        const std::size_t end = std::min(start - 1 + limit, total);
        const std::string header = "\n[Lines " + std::to_string(start) + "-" + std::to_string(end) + "]\n";
        std::string body;
        for (std::size_t n = start; n <= end; ++n) {
            std::string line = format_line(n, lines[n - 1]);
            if (out.size() + header.size() + body.size() + line.size() > kMultiBudget) {
                stopped = true;
                break;
            }
            body += line;
        }
        // The body is empty only when not even the range's first line fitted. Its header is then
        // dropped and the range not counted, so with three ranges and no room for the second the
        // notice reads 1 of 3.
        if (!body.empty()) {
            out += header + body;
            ++shown;
        }
        if (stopped) break;
    }
    if (stopped && shown < ranges.size())
        out += "\n[Output budget reached; " + std::to_string(shown) + " of " + std::to_string(ranges.size()) +
               " ranges shown. Re-request the remaining ranges.]\n";
    return out;
}

namespace {

// Pads to six columns so that the bars line up; longer numbers are left whole.
std::string right6(std::size_t n) {
    std::string s = std::to_string(n);
    return s.size() >= 6 ? s : std::string(6 - s.size(), ' ') + s;
}

}  // namespace

// Returns none both for a language without an outline and for a source in which no symbols were
// found, so a returned skeleton has at least one symbol.
std::optional<std::string> skeleton(std::string_view file_path, const std::filesystem::path& resolved,
                                    std::string_view text, const std::vector<std::string_view>& lines) {
    auto language = codeintel::language_of_path(resolved);
    if (!language) return std::nullopt;
    auto symbols = codeintel::outline_symbols(text, *language);
    if (!symbols || symbols->empty()) return std::nullopt;
    const std::string path(file_path);
    std::string out = "[File skeleton: " + std::to_string(lines.size()) + " lines, " + std::to_string(symbols->size()) +
                      " symbols in " + path + ". Jump to any symbol with read_file(file_path=\"" + path +
                      "\", offset, limit) using the offset/limit shown on its line \xE2\x80\x94 do NOT guess ranges. "
                      "Or read_symbol(file_path=\"" + path + "\", symbol=\"<name>\").]\n";
    bool any_import = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = trim_start_unicode(lines[i]);
        // Imports are matched by text alone on the trimmed line, so indented ones are listed, and
        // so is any prose line starting with one of these words. "require" has no trailing space,
        // which lets it match a call with a bracket too.
        for (std::string_view lead : {"use ", "import ", "from ", "#include", "package ", "require"}) {
            if (t.substr(0, lead.size()) == lead) {
                out += right6(i + 1) + "| " + std::string(trim_end_unicode(lines[i])) + "\n";
                any_import = true;
                break;
            }
        }
    }
    if (any_import) out += "\n";
    for (const codeintel::OutlineSymbol& s : *symbols) {
        // The symbol's own source line is shown with its indentation; the bare name stands in when
        // the reported line lies outside the file.
        std::string shown = s.start_line >= 1 && s.start_line <= lines.size()
                                ? std::string(trim_end_unicode(lines[s.start_line - 1]))
                                : s.name;
        if (utf8::scalar_count(shown) > kLineCut) shown = std::string(utf8::truncate_scalars(shown, kLineCut)) + "\xE2\x80\xA6";
        const std::size_t span = s.end_line < s.start_line ? 1 : s.end_line - s.start_line + 1;
        out += right6(s.start_line) + "| " + shown + "  // L" + std::to_string(s.start_line) + "-" +
               std::to_string(s.end_line) + " \xE2\x86\x92 offset=" + std::to_string(s.start_line) +
               ", limit=" + std::to_string(span) + "\n";
    }
    return out;
}

// A single quote cannot be escaped inside single quotes, so the string is closed, a quote added
// and the string reopened: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The type is judged by the resolved path's extension, while the suggested commands carry the path
// as the caller wrote it.
std::string non_text_hint(const std::filesystem::path& resolved, std::string_view file_path) {
    std::string ext = resolved.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string q = shell_quote(file_path);
    if (ext == "doc")
        return "\n\n[Recovery] This is a legacy Word (.doc) binary. Run one of:\n- bash: `antiword " + q +
               "`\n- bash: `pandoc " + q + " -t plain`\n- bash: `catdoc " + q + "`";
    if (ext == "docx")
        return "\n\n[Recovery] This is a modern Word (.docx) \xE2\x80\x94 a zip containing XML. Run:\n- bash: `unzip -p " +
               q + " word/document.xml | sed 's/<[^>]*>//g'`\n- or: `pandoc " + q + " -t plain`";
    if (ext == "xls")
        return "\n\n[Recovery] Legacy Excel (.xls). Run:\n- bash: `libreoffice --headless --convert-to csv --outdir /tmp " +
               q + " && cat /tmp/*.csv`";
    if (ext == "xlsx")
        return "\n\n[Recovery] Modern Excel (.xlsx). Run:\n- bash: `libreoffice --headless --convert-to csv --outdir "
               "/tmp " + q + " && cat /tmp/*.csv`\n- or: `unzip -p " + q + " xl/sharedStrings.xml` (raw string table)";
    if (ext == "ppt" || ext == "pptx") return "\n\n[Recovery] PowerPoint. Run:\n- bash: `pandoc " + q + " -t plain`";
    if (ext == "pdf")
        return "\n\n[Recovery] PDF. Run:\n- bash: `pdftotext " + q + " -` (poppler)\n- or: `mutool draw -F txt " + q + "`";
    if (ext == "rtf")
        return "\n\n[Recovery] RTF. Run:\n- bash: `pandoc " + q + " -t plain`\n- or: `unrtf --text " + q + "`";
    return "\n\n[Hint] The file is not UTF-8 and not a recognised text extension. If it's text in another encoding, "
           "ask the user; if it's a packaged format (archive, installer, media), there is no point reading it as "
           "text.";
}

bool looks_binary(std::string_view bytes) {
    // Also keeps the percentage below from dividing by zero.
    if (bytes.empty()) return false;
    const std::string_view sample = bytes.substr(0, kBinarySample);
    if (sample.find('\0') != std::string_view::npos) return true;
    std::size_t control = 0;
    for (char ch : sample) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab, line feed, vertical tab, form feed and carriage return (9 to 13) are ordinary in
        // text and not counted. Bytes from 128 up are not counted either, so non-English UTF-8
        // does not look binary.
        if (c < 9 || (c >= 14 && c < 32)) ++control;
    }
    // Integer division rounds down, so the share must reach 31 percent: 309 of 1000 gives 30 and
    // passes as text, 310 gives 31 and does not.
    return control * 100 / sample.size() > 30;
}

}  // namespace quorvel::capabilities::tools::read_file
