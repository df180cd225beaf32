// One finished turn in flat form (what was asked, answered and called, the tokens, the times):
// the records of transcripts, recall and the worklog, and the line format of legacy transcripts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::uint32_t kTurnRecordVersion = 1;

struct ToolRecord {
    std::string name;
    std::string args;  // the arguments as the model sent them
    std::string result;
    bool is_error = false;
    bool operator==(const ToolRecord&) const = default;
};

struct UsageRecord {
    std::uint32_t prompt = 0;
    std::uint32_t completion = 0;
    std::uint32_t cached = 0;
    bool operator==(const UsageRecord&) const = default;
};

struct TurnRecord {
    std::uint32_t v = 0;
    std::optional<std::int64_t> started_at;  // Unix milliseconds
    std::int64_t ts = 0;                     // when the turn ended, Unix milliseconds
    std::string iso;                         // `ts` as RFC 3339; may be empty
    std::string session_id;
    std::uint64_t turn_id = 0;
    bool undone = false;
    std::string user;
    std::string assistant;
    std::string reasoning;
    std::vector<ToolRecord> tools;
    UsageRecord usage;
    bool operator==(const TurnRecord&) const = default;
};

// Keys in field order; no `started_at` when absent, no `reasoning` when empty, `tools` always.
nlohmann::ordered_json to_json(const TurnRecord& record);
// One transcript line (its line end removed); failures carry the JSON reader's message.
Result<TurnRecord> decode_turn_record(std::string_view line);
// The check readers apply to a transcript line: Corrupt ("transcript record", "<path>: <reason>")
// when it does not decode, FutureSchema for `v` 2 or more.
Result<TurnRecord> read_transcript_line(const std::filesystem::path& path, std::string_view line);

}  // namespace quorvel::capabilities::session
