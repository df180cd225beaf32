// Position and display text of a TOML read error.
#include "base/toml/read_error.hpp"

#include <algorithm>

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

// A span is shown only against the text it points into: with no text, or past its end, there is
// no line to name.
bool located(const ReadError& e) { return e.span && !e.source.empty() && e.span->begin <= e.source.size(); }

}  // namespace

std::size_t ReadError::line() const { return located(*this) ? locate(source, span->begin).line + 1 : 0; }

std::size_t ReadError::column() const { return located(*this) ? locate(source, span->begin).column + 1 : 0; }

std::string ReadError::display() const {
    std::string out;
    bool context = located(*this);
    if (context) {
        Position p = locate(source, span->begin);
        std::string line_no = std::to_string(p.line + 1);
        std::size_t line_end = source.find('\n', p.line_start);
        if (line_end == std::string::npos) line_end = source.size();
        std::string content = source.substr(p.line_start, line_end - p.line_start);
        std::size_t content_chars = 0;
        for (char c : content)
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++content_chars;
        std::size_t span_chars = 0;
        for (std::size_t i = span->begin; i < std::min(span->end, source.size()); ++i)
            if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) ++span_chars;
        std::size_t highlight = std::min(span_chars, content_chars > p.column ? content_chars - p.column : 0);
        std::string gutter(line_no.size() + 1, ' ');
        out += "TOML parse error at line " + line_no + ", column " + std::to_string(p.column + 1) + "\n";
        out += gutter + "|\n";
        out += line_no + " | " + content + "\n";
        out += gutter + "|" + std::string(p.column + 1, ' ') + "^";
        for (std::size_t i = 1; i < highlight; ++i) out += '^';
        out += "\n";
    }
    out += message + "\n";
    if (!context && !keys.empty()) {
        out += "in `";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i) out += '.';
            out += keys[i];
        }
        out += "`\n";
    }
    return out;
}

ReadError& ReadError::within(std::string key, std::optional<Span> value_span) {
    keys.insert(keys.begin(), std::move(key));
    if (!span && value_span) span = value_span;
    return *this;
}

}  // namespace quorvel::toml
