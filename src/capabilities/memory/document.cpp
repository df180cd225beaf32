// Splitting memory.md into lines, parsing each, the duplicate-id rule, and joining.
#include "capabilities/memory/document.hpp"

#include <map>

namespace quorvel::capabilities::memory {

// Splits text into raw lines, attaches the entry each one holds, and can join the lines back
// unchanged. Lines without an entry are kept too, which is what makes the join exact.
Result<MemoryDocument> parse_document(std::string_view text) {
    MemoryDocument document;
    std::map<std::string, bool, std::less<>> seen;  // id → a line with that id carried the marker
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        // The feed belongs to its line: "a\nb" gives "a\n" and "b", and a final feed adds no empty
        // line.
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
        MemoryLine line{std::string(text.substr(start, end - start)), std::nullopt};
        start = end;
        line.entry = QV_TRY(parse_entry_line(line.raw));
        if (line.entry) {
            const bool marked = line.raw.find(kMarker) != std::string::npos;
            // Two unmarked bullets with equal text share an id and are allowed. Keeping the first
            // line's marker state is enough, since a marked repeat fails at once.
            auto [it, fresh] = seen.emplace(line.entry->id, marked);
            if (!fresh) {
                if (it->second || marked) return Error(ErrorKind::invalid_data, "duplicate persisted memory ID");
            }
        }
        document.lines.push_back(std::move(line));
    }
    return document;
}

std::string join_document(const MemoryDocument& document) {
    std::string out;
    for (const MemoryLine& line : document.lines) out += line.raw;
    return out;
}

std::vector<MemoryEntry> document_entries(const MemoryDocument& document) {
    std::vector<MemoryEntry> out;
    for (const MemoryLine& line : document.lines)
        if (line.entry) out.push_back(*line.entry);
    return out;
}

std::string_view line_terminator(std::string_view raw) {
    // Tested first, because such a line also ends in "\n".
    if (raw.ends_with("\r\n")) return "\r\n";
    if (raw.ends_with('\n')) return "\n";
    return {};
}

}  // namespace quorvel::capabilities::memory
