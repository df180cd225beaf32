// Build-time generator: compiles the message catalogue data files into string tables.
//
// Usage: quorvel_i18n_gen OUT_DIR MSG_EN MSG_ZH TEXT_EN TEXT_ZH
// Each data file holds "#count N" and lines "id<TAB>Name<TAB>text" (blank lines and other
// "#" lines are comments). In the text, \n \t \" \\ and \e (escape, code 27) are escapes.
// Both languages of a catalogue must name every id from 0 to count-1, with the same names.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns four data files, two catalogues in two languages each, into a C++ header of id enums and a
// source file of text tables. main parses the files with read_catalog, compares each language pair
// with check_pair, builds both outputs in memory and writes them last, so a failed check ends the
// run before an output is touched. The tables are plain arrays indexed by id, so the pair checks
// have to pass before generation. The checks report through fail, which prints one line and exits
// with status 1.
struct Entry {
    std::string name;
    std::string text;
};

struct Catalog {
    // Taken from the "#count" line, not from the number of entries; 0 means no such line has been
    // read yet.
    std::size_t count = 0;
    std::map<std::size_t, Entry> entries;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    std::cerr << where << ": " << what << "\n";
    std::exit(1);
}

// Raw `a\nb` (four characters) becomes three, the middle one a real newline. `where` only labels
// the error messages.
std::string unescape(const std::string& raw, const std::string& where) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out.push_back(raw[i]);
            continue;
        }
        // The increment steps onto the escaped character, so a backslash at the very end has
        // nothing to pair with.
        if (++i == raw.size()) fail(where, "dangling backslash");
        switch (raw[i]) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'e': out.push_back('\x1b'); break;
        default: fail(where, std::string("unknown escape \\") + raw[i]);
        }
    }
    return out;
}

Catalog read_catalog(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot open");
    Catalog cat;
    std::string line;
    for (std::size_t lineno = 1; std::getline(in, line); ++lineno) {
        std::string where = path + ":" + std::to_string(lineno);
        // The file is opened in binary mode, so a CRLF line still carries its carriage return,
        // which would otherwise end up in the text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Must be tested before the comment check below, which would skip this line for its
        // leading "#".
        if (line.rfind("#count ", 0) == 0) {
            cat.count = std::stoul(line.substr(7));
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        auto tab1 = line.find('\t');
        // A missing first tab carries npos into tab2, so one test covers both tabs. Tabs after the
        // second belong to the text.
        auto tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) fail(where, "expected id<TAB>Name<TAB>text");
        std::size_t id = std::stoul(line.substr(0, tab1));
        // The range check below needs the count, so entries are refused until it is known.
        if (cat.count == 0) fail(where, "#count must come first");
        if (id >= cat.count) fail(where, "id out of range");
        // For "7<TAB>Hello<TAB>Hi" the tabs sit at 1 and 7, so the name is the 5 characters from 2
        // and the text starts at 8.
        Entry e{line.substr(tab1 + 1, tab2 - tab1 - 1), unescape(line.substr(tab2 + 1), where)};
        if (!cat.entries.emplace(id, std::move(e)).second) fail(where, "duplicate id");
    }
    return cat;
}

void check_pair(const Catalog& en, const Catalog& zh, const std::string& what) {
    if (en.count != zh.count) fail(what, "the two languages differ in #count");
    // Every id has a text in both languages: a lookup has no fallback.
    for (std::size_t id = 0; id < en.count; ++id) {
        if (!en.entries.count(id)) fail(what, "id " + std::to_string(id) + " is missing");
    }
    // The enum is written from the English names alone while the number indexes either language's
    // table, so both must give an id the same name.
    for (const auto& [id, e] : en.entries) {
        auto it = zh.entries.find(id);
        if (it == zh.entries.end()) fail(what, "id " + std::to_string(id) + " has no Chinese text");
        if (it->second.name != e.name) fail(what, "id " + std::to_string(id) + " has two names");
    }
    for (const auto& [id, e] : zh.entries) {
        if (!en.entries.count(id)) fail(what, "id " + std::to_string(id) + " has no English text");
    }
}

// Whether the text holds a formatting token: "{" followed by a digit, "@" or "=".
bool has_tokens(const std::string& text) {
    // Comparing i + 1 with the size avoids underflow on an empty text and leaves a final "{"
    // literal. "{brand}" does not count as a token, since a letter follows the brace.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        char c = text[i + 1];
        if (text[i] == '{' && ((c >= '0' && c <= '9') || c == '@' || c == '=')) return true;
    }
    return false;
}

// Builds an ASCII-only C++ string literal. Octal escapes stop after three digits, so a newline
// followed by "1" gives \0121 and still reads as two characters; a hex escape would swallow the
// digit. "?" is escaped too, so no trigraph can form.
std::string literal(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so bytes of 0x80 and above fall through to the octal branch with positive values:
    // 0xC3 becomes \303.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F && c != '?') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

void write_table(std::ostream& out, const std::string& array, const Catalog& cat) {
    // A const array at namespace scope has internal linkage by default; the extern declaration
    // before it lets other source files link to it.
    out << "extern const CatalogEntry " << array << "[" << cat.count << "];\n";
    out << "const CatalogEntry " << array << "[" << cat.count << "] = {\n";
    // Rows carry no id, so a gap must still produce a row or all later texts would shift by one.
    for (std::size_t id = 0; id < cat.count; ++id) {
        auto it = cat.entries.find(id);
        if (it == cat.entries.end()) {
            out << "    {},\n";
        } else {
            // The size is the byte count after unescaping, not the length of the escaped literal.
            out << "    {std::string_view(" << literal(it->second.text) << ", " << it->second.text.size()
                << "), " << (has_tokens(it->second.text) ? "true" : "false") << ", true},\n";
        }
    }
    out << "};\n";
}

// Values are written explicitly, so an enumerator equals its table index. Name "MsgId" also yields
// the constant kMsgIdCount.
void write_enum(std::ostream& out, const std::string& name, const Catalog& cat) {
    out << "enum class " << name << " : std::uint16_t {\n";
    for (const auto& [id, e] : cat.entries) out << "    " << e.name << " = " << id << ",\n";
    out << "};\n";
    out << "inline constexpr std::size_t k" << name << "Count = " << cat.count << ";\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) fail("quorvel_i18n_gen", "usage: OUT_DIR MSG_EN MSG_ZH TEXT_EN TEXT_ZH");
    std::string out_dir = argv[1];
    Catalog msg_en = read_catalog(argv[2]), msg_zh = read_catalog(argv[3]);
    Catalog text_en = read_catalog(argv[4]), text_zh = read_catalog(argv[5]);
    check_pair(msg_en, msg_zh, "Msg catalogue");
    check_pair(text_en, text_zh, "TextMsg catalogue");

    std::ostringstream hpp;
    hpp << "// Generated from the catalogue data files: message ids by name.\n#pragma once\n\n"
           "#include <cstddef>\n#include <cstdint>\n\nnamespace quorvel::i18n {\n\n";
    write_enum(hpp, "MsgId", msg_en);
    write_enum(hpp, "TextMsgId", text_en);
    hpp << "}  // namespace quorvel::i18n\n";

    std::ostringstream cpp;
    cpp << "// Generated from the catalogue data files: the message texts.\n"
           "#include \"i18n/detail/catalog_data.hpp\"\n\nnamespace quorvel::i18n::detail {\n\n";
    write_table(cpp, "kMsgEn", msg_en);
    write_table(cpp, "kMsgZh", msg_zh);
    write_table(cpp, "kTextEn", text_en);
    write_table(cpp, "kTextZh", text_zh);
    cpp << "\n}  // namespace quorvel::i18n::detail\n";

    // Rewrite only on change, so dependants are not rebuilt needlessly.
    auto update = [](const std::string& path, const std::string& content) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream old;
        old << in.rdbuf();
        // A file that could not be opened leaves `in` failed, so a first run goes on to write.
        if (in && old.str() == content) return;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) fail(path, "cannot write");
    };
    // Opening a stream creates no directories, so OUT_DIR and its i18n subdirectory must already
    // exist.
    update(out_dir + "/i18n/msg_id.hpp", hpp.str());
    update(out_dir + "/catalog_data.cpp", cpp.str());
    return 0;
}
