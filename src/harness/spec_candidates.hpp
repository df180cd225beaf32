// The user messages of a session log that can be pinned as task specifications, as the JSON
// entries `/spec list` shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "harness/session.hpp"

namespace quorvel::harness::spec {

inline constexpr std::size_t kPreviewChars = 180;

// Whether a record counts in the log as seen now (false inside an undone range, say).
using VisibleTest = std::function<bool(const LogRecord&)>;

// Hands `take` one entry per visible `user_message` whose seq is below `before` (when given), in
// log order: {"seq","turn","at","bytes","preview","pinned"}, the preview being the text's first
// 180 characters and `bytes` its UTF-8 length. `take` returns false to stop early.
void candidate_entries(std::span<const LogRecord> events, const VisibleTest& visible,
                       std::optional<std::uint64_t> before, const std::set<std::uint64_t>& pinned,
                       const std::function<bool(nlohmann::ordered_json entry)>& take);

}  // namespace quorvel::harness::spec
