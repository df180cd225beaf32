// Reading unified diffs and applying their hunks exactly.
#include "capabilities/tools/unified_patch.hpp"

#include <limits>
#include <optional>

#include "base/debug_quote.hpp"

namespace quorvel::capabilities::tools::unified_patch {

namespace {

// Parses a unified diff into per-file hunks and applies one file's hunks to its source text.
// parse_patch splits the text into lines that keep their endings, reads each pair of file headers,
// and lets read_hunk consume hunks while moving the shared index `at` forward. apply_file_patch
// then walks the source once, and each hunk must match exactly at its stated line, with no search
// for a nearby match. It returns a new string or an error, so a failed hunk yields no partial
// result.
constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file";

Error patch_error(std::string text) { return Error(ErrorKind::invalid_data, std::move(text)); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Accepts only relative paths with forward slashes whose parts are all real names. An empty part
// is refused too, which rules out "src//a.c" and a trailing slash. The ".git" test ignores ASCII
// case and compares whole parts, so ".GIT/config" is refused and ".gitignore" passes.
bool unsafe_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return true;
    for (char c : path) {
        if (c == '\\' || c == ':' || c == '\0' || c == '"' || c == '\r' || c == '\n') return true;
    }
    std::size_t from = 0;
    while (true) {
        const std::size_t slash = path.find('/', from);
        const std::string_view part = path.substr(from, slash == std::string_view::npos ? path.size() - from : slash - from);
        if (part.empty() || part == "." || part == ".." || ascii_equal_ignore_case(part, ".git")) return true;
        if (slash == std::string_view::npos) return false;
        from = slash + 1;
    }
}

// An unsigned decimal with an optional leading '+'; none when empty, not digits, or too large.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit of 5 gives exactly the 64-bit maximum and passes, while a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Removes only the newline, so a line ending in CRLF keeps its carriage return.
void drop_final_newline(std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
}

bool ends_with_newline(const std::string& line) { return !line.empty() && line.back() == '\n'; }

std::string located(std::string_view path, std::uint64_t start, std::string_view what) {
    std::string text(path);
    text += ':';
    text += std::to_string(start);
    text += ": ";
    text += what;
    return text;
}

// Reads one hunk whose header is lines[at]; leaves `at` on the first line after the hunk.
Result<PatchHunk> read_hunk(const std::vector<std::string_view>& lines, std::size_t& at, std::string_view path) {
    const std::vector<std::string_view> parts = words(lines[at]);
    // Words after the second "@@", such as a function name, are allowed and ignored.
    if (parts.size() < 4 || parts[0] != "@@" || parts[3] != "@@") return patch_error("invalid hunk header");
    const HunkRange old_range = QV_TRY(parse_hunk_range(parts[1], '-'));
    const HunkRange new_range = QV_TRY(parse_hunk_range(parts[2], '+'));
    ++at;
    PatchHunk hunk;
    hunk.old_start = old_range.start;
    hunk.new_start = new_range.start;
    // The kind of the content line just read, or 0 when there is none for a no-newline marker to
    // act on: at the start, and right after another marker.
    char prev = 0;
    while (true) {
        // The header's counts decide where a hunk ends, not the look of the next line. A removed
        // line whose text starts with "-- " therefore stays content and is not taken for a file
        // header.
        const bool full = hunk.old_lines.size() == old_range.count && hunk.new_lines.size() == new_range.count;
        if (at == lines.size()) {
            if (full) break;
            return patch_error(located(path, old_range.start, "incomplete hunk"));
        }
        const std::string_view line = lines[at];
        // The marker is tested before `full`, because it may follow the last counted line and must
        // still be consumed as part of this hunk.
        if (strip_line_end(line) == kNoNewlineMarker) {
            if (prev == 0) return patch_error("newline marker without preceding content");
            // A context line is stored on both sides, so a marker after it must strip the newline
            // from both copies.
            if (prev == '+' || prev == ' ') drop_final_newline(hunk.new_lines.back());
            if (prev == '-' || prev == ' ') drop_final_newline(hunk.old_lines.back());
            prev = 0;
            ++at;
            continue;
        }
        if (full) break;
        const char kind = line.front();
        // A wholly empty line has its newline as `kind` and fails here; a blank context line needs
        // its leading space.
        if (kind != ' ' && kind != '+' && kind != '-') return patch_error(located(path, old_range.start, "incomplete hunk"));
        const std::string_view content = line.substr(1);
        // Missing newlines must be stated by a marker, so a patch text cut off inside its last
        // line is refused.
        if (content.empty() || content.back() != '\n')
            return patch_error("unterminated patch line; use a no-newline marker");
        if (kind != '+') hunk.old_lines.emplace_back(content);
        if (kind != '-') hunk.new_lines.emplace_back(content);
        if (hunk.old_lines.size() > old_range.count || hunk.new_lines.size() > new_range.count)
            return patch_error(located(path, old_range.start, "hunk counts exceeded"));
        prev = kind;
        ++at;
    }
    // Only the last line of each side may lack a newline. Checking the sides separately allows a
    // marker after the removed line and another after the added one, as when both versions end
    // without a newline.
    for (const auto* side : {&hunk.old_lines, &hunk.new_lines}) {
        for (std::size_t i = 0; i + 1 < side->size(); ++i) {
            if (!ends_with_newline((*side)[i]))
                return patch_error(located(path, old_range.start, "no-newline marker before remaining hunk content"));
        }
    }
    return hunk;
}

}  // namespace

// The views point into `text`, which must outlive them, and joined together they give it back
// unchanged. "a\nb" gives "a\n" and "b", and empty text gives no lines.
std::vector<std::string_view> lines_with_endings(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t nl = text.find('\n', from);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(from, end - from));
        from = end;
    }
    return lines;
}

Result<std::string> parse_file_header(std::string_view line, std::string_view prefix) {
    if (!starts_with(line, prefix)) return patch_error("missing file header");
    std::string_view path = strip_line_end(line.substr(prefix.size()));
    // Whatever follows a tab, such as a timestamp, is not part of the path.
    if (const std::size_t tab = path.find('\t'); tab != std::string_view::npos) path = path.substr(0, tab);
    // One prefix at most is removed, so "a/a/x.c" becomes "a/x.c". The header "/dev/null" has none
    // and is refused below for its leading slash, which is how file additions and deletions fail.
    if (starts_with(path, "a/") || starts_with(path, "b/")) path.remove_prefix(2);
    if (unsafe_path(path)) return patch_error("unsupported or unsafe patch path: " + debug_quoted(path));
    return std::string(path);
}

Result<HunkRange> parse_hunk_range(std::string_view word, char sign) {
    if (word.empty() || word.front() != sign) return patch_error("invalid hunk range");
    word.remove_prefix(1);
    const std::size_t comma = word.find(',');
    const auto start = parse_u64(word.substr(0, comma));
    if (!start) return patch_error("invalid hunk start");
    // A range without a comma covers one line: "-7" gives start 7 and count 1, and "-3,2" gives
    // start 3 and count 2.
    std::uint64_t count = 1;
    if (comma != std::string_view::npos) {
        const auto parsed = parse_u64(word.substr(comma + 1));
        if (!parsed) return patch_error("invalid hunk count");
        count = *parsed;
    }
    // Line numbers start at 1, so a start of 0 is valid only for an empty range, as in "-0,0" for
    // an empty old file.
    if (*start == 0 && count != 0) return patch_error("nonempty hunk starts at zero");
    return HunkRange{*start, count};
}

std::string hunk_conflict_message(std::string_view path, std::uint64_t old_start, std::size_t hunk_number,
                                  std::size_t old_line_count) {
    return located(path, old_start,
                   "hunk " + std::to_string(hunk_number) + " conflicts with current content (expected " +
                       std::to_string(old_line_count) + " source lines); no files written");
}

Result<std::vector<FilePatch>> parse_patch(std::string_view text) {
    const std::vector<std::string_view> lines = lines_with_endings(text);
    std::vector<FilePatch> files;
    std::size_t at = 0;
    while (true) {
        while (at < lines.size() && (starts_with(lines[at], "diff --git ") || starts_with(lines[at], "index "))) ++at;
        // Only "diff --git" and "index" lines are skipped between files. Any other line, such as a
        // file mode change, must then pass as a "--- " header and so fails.
        if (at == lines.size()) break;
        std::string old_path = QV_TRY(parse_file_header(lines[at], "--- "));
        if (at + 1 == lines.size()) return patch_error("missing +++ header");
        std::string new_path = QV_TRY(parse_file_header(lines[at + 1], "+++ "));
        if (old_path != new_path) return patch_error("renames, additions and deletions are not supported");
        // Each file may appear once, since a second entry would raise the question of which
        // content its hunks apply to.
        for (const FilePatch& earlier : files) {
            if (earlier.path == new_path) return patch_error("duplicate patch target: " + new_path);
        }
        at += 2;
        FilePatch file;
        file.path = std::move(new_path);
        // read_hunk leaves `at` just past the hunk, so the loop ends at the first line that
        // doesn't open another one.
        while (at < lines.size() && starts_with(lines[at], "@@ ")) {
            PatchHunk hunk = QV_TRY(read_hunk(lines, at, file.path));
            if (file.hunks.size() == kMaxHunksPerFile) return patch_error("patch exceeds 20000 hunks per file");
            file.hunks.push_back(std::move(hunk));
        }
        if (file.hunks.empty()) return patch_error(file.path + ": no hunks");
        if (files.size() == kMaxFiles) return patch_error("patch exceeds 256-file limit");
        files.push_back(std::move(file));
    }
    if (files.empty()) return patch_error("not a text unified diff; use edit_file for semantic edits");
    return files;
}

Result<std::string> apply_file_patch(const FilePatch& file, std::string_view source) {
    const std::vector<std::string_view> lines = lines_with_endings(source);
    // `cursor` is the index of the first source line not yet copied or replaced, and `produced` is
    // the number of lines written to `out` so far.
    std::size_t cursor = 0;
    std::uint64_t produced = 0;
    std::string out;
    out.reserve(source.size());
    for (std::size_t index = 0; index < file.hunks.size(); ++index) {
        const PatchHunk& hunk = file.hunks[index];
        const std::size_t old_count = hunk.old_lines.size();
        const bool conflict_free_start = !(old_count > 0 && hunk.old_start == 0);
        const std::uint64_t position = old_count > 0 && conflict_free_start ? hunk.old_start - 1 : hunk.old_start;
        // A position before `cursor` means the hunks overlap or are out of order. The range test
        // must come before the subtraction, which would otherwise wrap around.
        bool conflict = !conflict_free_start || position < cursor || position > lines.size() ||
                        lines.size() - position < old_count;
        // Line endings are part of the comparison, so a CRLF source conflicts with an LF patch,
        // and a missing final newline must match as well.
        for (std::size_t i = 0; !conflict && i < old_count; ++i) conflict = lines[position + i] != hunk.old_lines[i];
        if (conflict)
            return patch_error(hunk_conflict_message(file.path, hunk.old_start, index + 1, old_count));
        for (std::size_t i = cursor; i < position; ++i) out.append(lines[i]);
        const std::uint64_t out_position = produced + (position - cursor);
        const bool new_start_valid = hunk.new_lines.empty() || hunk.new_start > 0;
        const std::uint64_t wanted = hunk.new_lines.empty() ? hunk.new_start : hunk.new_start - 1;
        // The new-file start must agree with the lines really written. If the first hunk is "-3,2
        // +3,3", two lines are copied and `wanted` is 2; afterwards `produced` is 5 and `cursor`
        // is 4.
        if (!new_start_valid || wanted != out_position)
            return patch_error(located(file.path, hunk.new_start, "inconsistent new-file hunk position"));
        if (!hunk.new_lines.empty() && !ends_with_newline(hunk.new_lines.back())) {
            const bool last = index + 1 == file.hunks.size();
            // An unterminated new line is allowed only where nothing follows it; otherwise the
            // next source line would be joined onto it.
            if (!last || position + old_count != lines.size())
                return patch_error(located(file.path, hunk.new_start, "no-newline marker is not at end of file"));
        }
        for (const std::string& line : hunk.new_lines) out += line;
        produced = out_position + hunk.new_lines.size();
        cursor = static_cast<std::size_t>(position) + old_count;
    }
    for (std::size_t i = cursor; i < lines.size(); ++i) out.append(lines[i]);
    return out;
}

}  // namespace quorvel::capabilities::tools::unified_patch
