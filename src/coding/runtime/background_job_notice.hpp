// The texts of a finished background job's notice to the model, the job id read back from a
// shell start's answer and the exit code read back from a poll's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::coding::runtime {

inline constexpr std::size_t kNoticeTailChars = 2000;

namespace background_job {

// The id a shell start announced: its answer begins with "Started background job ", and the id
// runs up to ". Collect output with bash_poll". None when either is missing, or the id is empty or
// holds white space.
std::optional<std::string> id_from_result(std::string_view text);

// The exit code a poll reports: the number in the first line that, trimmed, begins
// "status: exited (code " and runs up to ")". None without such a line or with no number there.
std::optional<std::int64_t> exit_code_from_poll(std::string_view text);

// The last `chars` characters of `text`.
std::string_view output_tail(std::string_view text, std::size_t chars = kNoticeTailChars);

// What the model is told when the job has ended.
std::string completion_notice(std::string_view job_id, std::optional<std::int32_t> exit_code, bool killed,
                              std::string_view tail);

}  // namespace background_job

}  // namespace quorvel::coding::runtime
