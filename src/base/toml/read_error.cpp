// Position and display text of a TOML read error.
#include "base/toml/read_error.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"

namespace quorvel::toml {

namespace {

struct Position {
    std::size_t line = 0;       // 0-based
    std::size_t column = 0;     // 0-based, in characters
    std::size_t line_start = 0;
};

Position locate(const std::string& text, std::size_t offset) {
    Position p;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.line_start = i + 1;
        }
    }
    for (std::size_t i = p.line_start; i < offset; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++p.column;
    return p;
}

// A message keeps its own line breaks; everything else that could steer a terminal is escaped.
std::string escape_controls_but_newlines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        out += escape_controls(text.substr(start, nl - start));
        if (nl < text.size()) out += '\n';
        start = nl + 1;
    }
    return out;
}

// A span is shown only against the text it points into: with no text, or past its end, there is
// no line to name.
bool located(const ReadError& e) { return e.span && !e.source.empty() && e.span->begin <= e.source.size(); }

}  // namespace

std::size_t ReadError::line() const { return located(*this) ? locate(source, span->begin).line + 1 : 0; }

std::size_t ReadError::column() const { return located(*this) ? locate(source, span->begin).column + 1 : 0; }

namespace {

// About this many columns of the faulty line are shown, most of them after the span's start.
constexpr std::size_t kWindowColumns = 120;
constexpr std::size_t kColumnsBefore = 40;
constexpr std::string_view kCut = "...";

// One character of the line as shown: control characters and bytes that are not UTF-8 escaped.
struct Shown {
    std::size_t begin;  // byte offset in the source
    std::string text;
    std::size_t width;  // characters
};

std::vector<Shown> shown_line(std::string_view source, std::size_t begin, std::size_t end) {
    std::vector<Shown> out;
    std::size_t at = begin;
    while (at < end) {
        std::size_t length = utf8::decode(source.substr(at, end - at)).length;
        std::string text = escape_controls(source.substr(at, length));
        std::size_t width = utf8::scalar_count(text);
        out.push_back({at, std::move(text), width});
        at += length;
    }
    return out;
}

}  // namespace

std::string ReadError::display() const {
    std::string out;
    bool context = located(*this);
    if (context) {
        Position p = locate(source, span->begin);
        std::string line_no = std::to_string(p.line + 1);
        std::size_t line_end = source.find('\n', p.line_start);
        if (line_end == std::string::npos) line_end = source.size();
        // A CRLF line break is a line break, not part of the line.
        if (line_end > p.line_start && source[line_end - 1] == '\r' && line_end < source.size()) --line_end;
        // Only the part of the line a window can show is looked at: a character takes at least
        // one column and at most four bytes.
        std::size_t scan_from = p.line_start;
        if (span->begin - p.line_start > 4 * kColumnsBefore) {
            scan_from = span->begin - 4 * kColumnsBefore;
            while (scan_from > p.line_start && (static_cast<unsigned char>(source[scan_from]) & 0xC0) == 0x80)
                --scan_from;
        }
        std::size_t scan_to = std::min(line_end, std::max(span->begin, scan_from) + 4 * kWindowColumns);
        std::vector<Shown> line = shown_line(source, scan_from, scan_to);
        const bool more_before = scan_from > p.line_start, more_after = scan_to < line_end;

        // The window: the span's first character, some context before it, the rest after it.
        std::size_t first = 0;
        while (first < line.size() && line[first].begin < span->begin) ++first;
        std::size_t total = 0;
        for (const Shown& c : line) total += c.width;
        std::size_t from = 0, to = line.size();
        if (total > kWindowColumns || more_before || more_after) {
            std::size_t width = 0;
            from = first;
            while (from > 0 && width + line[from - 1].width <= kColumnsBefore) width += line[--from].width;
            to = from;
            width = 0;
            while (to < line.size() && width + line[to].width <= kWindowColumns) width += line[to++].width;
            if (to <= first && first < line.size()) to = first + 1;
        }
        std::string content = from > 0 || more_before ? std::string(kCut) : std::string();
        std::size_t caret = content.size();
        std::size_t highlight = 0;
        for (std::size_t i = from; i < to; ++i) {
            content += line[i].text;
            if (i < first) caret += line[i].width;
            else if (line[i].begin < span->end) highlight += line[i].width;
        }
        if (to < line.size() || more_after) content += kCut;

        std::string gutter(line_no.size() + 1, ' ');
        out += "TOML parse error at line " + line_no + ", column " + std::to_string(p.column + 1) + "\n";
        out += gutter + "|\n";
        out += line_no + " | " + content + "\n";
        out += gutter + "|" + std::string(caret + 1, ' ') + std::string(std::max<std::size_t>(highlight, 1), '^');
        out += "\n";
    }
    out += escape_controls_but_newlines(message) + "\n";
    if (!context && !keys.empty()) {
        out += "in `";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i) out += '.';
            out += text_in_message(keys[i]);
        }
        out += "`\n";
    }
    return out;
}

std::string text_in_message(std::string_view text, std::size_t max_chars) {
    std::string_view head = utf8::truncate_scalars(text, max_chars);
    std::string out = escape_controls(head);
    if (head.size() < text.size()) out += kCut;
    return out;
}

ReadError& ReadError::within(std::string key, std::optional<Span> value_span) {
    keys.insert(keys.begin(), std::move(key));
    if (!span && value_span) span = value_span;
    return *this;
}

}  // namespace quorvel::toml
