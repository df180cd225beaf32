// The datalog's names and texts: file stems, folders, and the transcript's entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::coding::datalog {

// Every character other than ASCII letters, digits, "-", "." and "_" becomes "-".
std::string safe_name(std::string_view text);
// The session's part of a file stem: its safe name cut to 64 characters, "sessionless" for none.
std::string session_part(std::string_view session_id);

struct TurnTimestamp {
    std::string display;  // "2025-03-01 14:05:09.123"
    std::string file;     // "2025-03-01_14-05-09_123"
};
TurnTimestamp turn_timestamp(std::chrono::system_clock::time_point at);

// "{timestamp}-{session}-t{turn}-p{pid}-i{instance}"
std::string file_stem(std::string_view file_timestamp, std::string_view session, std::uint64_t turn,
                      std::int64_t pid, std::uint64_t instance);

// Where the datalog goes before the per-project folder: the user data directory's "datalog" for
// no `dir`, a blank one or the configuration's default ("~/{home_dir_name}/datalog"); "~" and
// "~/..." below `home`; an absolute path as given; a relative one below `working_dir`.
struct DatalogPlace {
    std::optional<std::string> dir;
    std::filesystem::path working_dir;
    std::filesystem::path home;
    std::filesystem::path user_data_dir;
    std::string home_dir_name = ".quorvel";
};
std::filesystem::path datalog_base(const DatalogPlace& place);
// "{last component of working_dir, safe}-{project key}", "project" for a directory without a name.
std::string project_folder(const std::filesystem::path& working_dir);

// The texts written into a turn's transcript.
std::string transcript_head(std::string_view display_time, std::string_view model, std::uint64_t context_window,
                            std::string_view cwd, std::string_view user_text);
std::string request_line(std::size_t messages, std::uint64_t estimated_tokens, std::size_t tools);
std::string tool_call_line(std::string_view tool, std::string_view arguments);
// A reply's text beside tool calls: each line behind "  > ".
std::string quoted_reply(std::string_view trimmed);
std::string error_entry(std::string_view error);
std::string tool_result_entry(std::string_view tool, std::string_view call_id, bool is_error,
                              std::optional<std::uint64_t> duration_ms, std::string_view result);
std::string stats_entry(std::uint64_t requests, std::uint64_t tool_calls, double seconds, std::uint64_t tokens,
                        std::string_view reason);

std::string_view trim_blank(std::string_view text);

}  // namespace quorvel::coding::datalog
