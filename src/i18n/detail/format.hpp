// Formatting a catalogue entry's tokens with a message's values.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "i18n/language.hpp"
#include "i18n/msg.hpp"
#include "i18n/ui_text.hpp"

namespace quorvel::i18n::detail {

enum class Book { msg, text };

// The entry `id` of `book` in `language`: borrowed when it has no tokens, else formatted.
UiText catalog_text(Book book, UiLanguage language, std::uint16_t id, std::span<const MsgArg> args);

// Entry tokens:
//   {N}        value N (texts as they are, integers in decimal, flags "true"/"false")
//   {N:q}      value N quoted, with backslash escapes
//   {N:wK}     value N padded with spaces on the right to K characters (longer values whole)
//   {N|A|B}    A when value N is one / true / present / non-empty, else B (both may hold tokens)
//   {N?|A|B}   A when value N is non-zero / true / present and non-empty, else B
//   {N=K|A|B}  A when value N equals the number K; {N<K|A|B}: A when it is below K
//   {@T517}    the text of TextMsg 517 in the same language, with the same values ({@M12}: Msg 12)
//   {=helper:N:M...}  a text helper over values N, M...: team_summary, skills_loaded_summary,
//                     compact_count, compact_token_count, join_lines (value N's lines joined
//                     with ", " in English and "、" in Chinese)
// Any other "{" is literal.
std::string format_entry(Book book, UiLanguage language, std::string_view text, std::span<const MsgArg> args,
                         int depth = 0);

}  // namespace quorvel::i18n::detail
