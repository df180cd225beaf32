// Source languages and definition outlines: none until the grammars are built in.
#include "capabilities/codeintel/symbols.hpp"

namespace quorvel::capabilities::codeintel {

std::optional<Language> language_of_path(const std::filesystem::path&) { return std::nullopt; }

std::optional<std::vector<OutlineSymbol>> outline_symbols(std::string_view, const Language&) { return std::nullopt; }

}  // namespace quorvel::capabilities::codeintel
