// A memory.md document: its lines, each with the entry it holds, split and joined byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/memory/entry.hpp"

namespace quorvel::capabilities::memory {

struct MemoryLine {
    std::string raw;  // the line with its terminator, if it had one
    std::optional<MemoryEntry> entry;
};

struct MemoryDocument {
    std::vector<MemoryLine> lines;
};

// Refuses the whole text at its first bad line, and on an annotated id seen twice.
Result<MemoryDocument> parse_document(std::string_view text);
std::string join_document(const MemoryDocument& document);

// The entries in file order.
std::vector<MemoryEntry> document_entries(const MemoryDocument& document);

// The terminator of a raw line: "\r\n", "\n" or none.
std::string_view line_terminator(std::string_view raw);

}  // namespace quorvel::capabilities::memory
