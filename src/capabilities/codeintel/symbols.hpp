// Source languages and definition outlines; the syntax grammars are not built in yet, so no path
// has a language and no text an outline.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::codeintel {

struct Language {
    std::string name;
};

struct OutlineSymbol {
    std::string name;
    std::string kind;
    std::size_t start_line = 0;  // 1-based
    std::size_t end_line = 0;
    std::size_t start_byte = 0;
    std::size_t end_byte = 0;
};

std::optional<Language> language_of_path(const std::filesystem::path& path);
std::optional<std::vector<OutlineSymbol>> outline_symbols(std::string_view text, const Language& language);

}  // namespace quorvel::capabilities::codeintel
