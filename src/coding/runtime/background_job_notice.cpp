// Background job notice texts.
#include "coding/runtime/background_job_notice.hpp"

#include <charconv>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::coding::runtime::background_job {

namespace notice_detail {

// Reads values out of the texts that background jobs produce and assembles the notice of a job's
// end. The two parsers give nothing, not a guess, when a text strays from the expected form, and
// no state is kept between calls. Text is handled by Unicode scalar where that matters: the id
// check decodes each one to catch white space beyond ASCII, and the tail is cut between scalars.
// The notice names a limit of 2000 characters but does not apply it, so its caller has to cut the
// tail first.
bool holds_white_space(std::string_view text) {
    while (!text.empty()) {
        const utf8::Decoded decoded = utf8::decode(text);
        if (text::is_unicode_space(decoded.scalar)) return true;
        text.remove_prefix(decoded.length);
    }
    return false;
}

}  // namespace notice_detail

std::optional<std::string> id_from_result(std::string_view text) {
    constexpr std::string_view kPrefix = "Started background job ";
    constexpr std::string_view kMarker = ". Collect output with bash_poll";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    text.remove_prefix(kPrefix.size());
    // The search starts after the prefix, so the position found is also the id's length: "Started
    // background job j7. Collect output with bash_poll" gives 2 and the id "j7".
    const std::size_t end = text.find(kMarker);
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    const std::string_view id = text.substr(0, end);
    if (notice_detail::holds_white_space(id)) return std::nullopt;
    return std::string(id);
}

std::optional<std::int64_t> exit_code_from_poll(std::string_view text) {
    constexpr std::string_view kPrefix = "status: exited (code ";
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text::trim(text.substr(0, end));
        // The rest is advanced before the line is tested, so skipping a line still makes progress;
        // a last line without a newline leaves the rest empty and ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(kPrefix)) continue;
        line.remove_prefix(kPrefix.size());
        const std::size_t close = line.find(')');
        // The first line with the prefix settles the answer: if it is malformed, later lines are
        // not tried.
        if (close == std::string_view::npos) return std::nullopt;
        std::int64_t code = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + close, code);
        // The number must fill the whole space up to the bracket: "-1" is accepted, while "1x", an
        // empty space and a value too large for 64 bits are refused.
        if (ec != std::errc() || ptr != line.data() + close) return std::nullopt;
        return code;
    }
    return std::nullopt;
}

std::string_view output_tail(std::string_view text, std::size_t chars) {
    const std::size_t count = utf8::scalar_count(text);
    if (count <= chars) return text;
    // The leading surplus is measured in bytes to find the cut: with 2005 scalars and a limit of
    // 2000, the first 5 are skipped, 10 bytes if each takes two. The result views the caller's
    // text and must not outlive it.
    return text.substr(utf8::truncate_scalars(text, count - chars).size());
}

std::string completion_notice(std::string_view job_id, std::optional<std::int32_t> exit_code, bool killed,
                              std::string_view tail) {
    std::string notice = "Background job ";
    notice += job_id;
    notice += " has finished (exit code: ";
    // Written as "Some(0)" or "None", so a job without an exit code is not mistaken for one that
    // returned 0.
    notice += exit_code ? "Some(" + std::to_string(*exit_code) + ")" : std::string("None");
    notice += ", killed: ";
    notice += killed ? "true" : "false";
    notice += "). Captured output tail (up to 2000 characters):\n";
    notice += tail;
    notice += "\nUse bash_poll with job_id ";
    notice += job_id;
    notice += " to collect remaining output. This is a process completion notification, not proof that the task "
              "succeeded.";
    return notice;
}

}  // namespace quorvel::coding::runtime::background_job
