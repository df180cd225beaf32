// The strict test a model's answer passes before it is offered as the person's next prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::coding::next_prompt_suggestion {

inline constexpr std::size_t kSuggestionMinChars = 2;
inline constexpr std::size_t kSuggestionMaxChars = 80;
inline constexpr std::size_t kAsciiWordLimit = 12;

// The answer reads as a JSON record or array, possibly quoted or in a fenced block.
bool looks_like_record(std::string_view text);

// The suggestion the answer makes, white space collapsed and quotes removed; none when refused.
std::optional<std::string> accepted_suggestion(std::string_view answer);

}  // namespace quorvel::coding::next_prompt_suggestion
