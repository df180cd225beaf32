// Reading a person's prompt for the automatic skill selection: cleaning it and judging whether it
// asks for debugging, and the byte limits that bound the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harness/skills/auto_load/reason.hpp"

namespace quorvel::harness::skills::auto_load {

inline constexpr std::size_t kPromptLimit = 32768;        // longer prompts are not examined
inline constexpr std::size_t kBodyLimit = 12288;          // a skill body as written
inline constexpr std::size_t kRenderedBodyLimit = 16384;  // and as rendered

// The prompt without what it quotes: fenced blocks, '>' lines and quoted spans dropped, each kept
// line trimmed, lower-cased and ended with a newline.
std::string clean_prompt(std::string_view text);

// Nothing when the cleaned prompt reads like a debugging request; else the reason it does not
// (`user_opt_out`, `simple_task` or `no_confident_match`).
std::optional<Reason> judge_prompt(std::string_view cleaned);

// Bytes an injection may take: 8,192 without a model or with a window of 0 tokens, else the
// window / 8, at most 16,384.
std::size_t context_budget(std::optional<std::uint32_t> window);

// What goes in front of the model for a skill loaded this way.
std::string injection_text(std::string_view skill_name, std::string_view rendered_body);
// Whether a skill injection's text is one the selection made: such a skill was not asked for, so
// it earns none of the tool grants an invoked skill may carry.
bool is_auto_loaded(std::string_view injected_text);

}  // namespace quorvel::harness::skills::auto_load
