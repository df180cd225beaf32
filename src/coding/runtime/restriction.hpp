// What the person forbade the agent to run in a message ("do not test", "不要编译"), as one byte of bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::coding::runtime {

// Bits of the execution restriction; a message that forbids every command gives kNoCommands,
// which holds the first four bits.
namespace restriction {
inline constexpr std::uint8_t kNoBuild = 1;
inline constexpr std::uint8_t kNoTests = 2;
inline constexpr std::uint8_t kNoScripts = 4;
inline constexpr std::uint8_t kNoCommands = 15;
inline constexpr std::uint8_t kNoVerification = 16;
}  // namespace restriction

// The text lower-cased, with every quoted passage ("…", `…`, “…”, 「…」, 『…』) replaced by a blank
// for each mark; an unclosed quotation drops the rest of the text. Phrases the person quotes are
// not instructions.
std::string strip_quoted_passages(std::string_view text);

// The restriction a person's message states, 0 when it states none. Never fails.
std::uint8_t detect_execution_restriction(std::string_view text);

}  // namespace quorvel::coding::runtime
