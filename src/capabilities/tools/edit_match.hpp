// How edit_file finds what to replace when the fragment does not match exactly: line windows
// compared on trimmed or squeezed keys, an anchored block, re-indentation of the replacement,
// and the hint shown when nothing matched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::tools::edit_file {

enum class FuzzyMode { WhitespaceNormalized, WhitespaceInsensitive, AnchoredBlock };

struct FuzzyEdit {
    std::string text;
    std::size_t replacements = 0;
};

// The edited text, or none when the mode finds no usable match. Lines outside the match keep
// their own endings; the inserted lines take the ending of the first line they replace.
std::optional<FuzzyEdit> fuzzy_replace(FuzzyMode mode, std::string_view text, std::string_view old_text,
                                       std::string_view new_text, bool replace_all);

// The replacement lines indented like `reference`, keeping their own relative indentation.
std::vector<std::string> reindent(const std::vector<std::string_view>& lines, std::string_view reference);

// "Re-read the file…" or the closest current line with the text around it.
std::string not_found_hint(std::string_view text, std::string_view old_text);

// The unified diff of an edit, trimmed and cut after 60 lines.
std::string render_diff(std::string_view before, std::string_view after);

}  // namespace quorvel::capabilities::tools::edit_file
