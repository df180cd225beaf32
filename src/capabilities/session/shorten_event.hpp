// Shortening a stored event before another session's conversation is shown to a model: reasoning
// and images dropped, tool arguments blanked, long texts cut to a window.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::capabilities::session::events {

inline constexpr std::size_t kShortenedTextChars = 8000;

// In place, through every array and object. `query` (compared in lower case) picks the window of
// a long text; `shortened` is set when a text was cut.
void shorten_event(nlohmann::ordered_json& value, std::optional<std::string_view> query, bool& shortened);

}  // namespace quorvel::capabilities::session::events
