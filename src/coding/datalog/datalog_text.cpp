// The datalog's names and texts.
#include "coding/datalog/datalog_text.hpp"

#include <ctime>

#include <fmt/format.h>

#include "config/project_key.hpp"

namespace quorvel::coding::datalog {

// Builds the strings the datalog needs from a turn's data: file stems, folders and Markdown
// transcript entries. The functions keep no state between calls and write nothing; each returns a
// value for the caller to use. Session ids and the project's directory name go through safe_name,
// which swaps bytes one at a time, so a two-byte UTF-8 letter becomes two dashes. file_stem joins
// its parts as given, so they have to be cleaned before they reach it.
std::string safe_name(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        if (!keep) c = '-';
    }
    return out;
}

std::string session_part(std::string_view session_id) {
    if (session_id.empty()) return "sessionless";
    std::string safe = safe_name(session_id);
    if (safe.size() > 64) safe.resize(64);  // every kept character is one byte
    return safe;
}

TurnTimestamp turn_timestamp(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // The remainder is the part below one second: 1500 ms since the epoch gives seconds 1 and
    // millis 500. The {:03} below pads 7 to 007, so names keep the same width.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm local{};
    // Fills this call's own tm, where localtime would share one buffer between threads.
    localtime_r(&seconds, &local);
    char day[32];
    char file_day[32];
    std::strftime(day, sizeof day, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(file_day, sizeof file_day, "%Y-%m-%d_%H-%M-%S", &local);
    return {fmt::format("{}.{:03}", day, millis), fmt::format("{}_{:03}", file_day, millis)};
}

std::string file_stem(std::string_view file_timestamp, std::string_view session, std::uint64_t turn,
                      std::int64_t pid, std::uint64_t instance) {
    return fmt::format("{}-{}-t{}-p{}-i{}", file_timestamp, session, turn, pid, instance);
}

std::string_view trim_blank(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    // Blank text has no first kept character; leaving here keeps npos out of the arithmetic below.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

std::filesystem::path datalog_base(const DatalogPlace& place) {
    const std::string dir = place.dir ? std::string(trim_blank(*place.dir)) : std::string();
    const std::string default_dir = "~/" + place.home_dir_name + "/datalog";
    // The configured default leads to the user data directory, not to a literal folder under home.
    // Its comparison uses the untrimmed value.
    if (dir.empty() || (place.dir && *place.dir == default_dir)) return place.user_data_dir / "datalog";
    if (dir == "~") return place.home;
    // Both characters go, because joining home with "/logs" would discard home. "~name/logs" does
    // not match and is treated as a relative path.
    if (dir.starts_with("~/") || dir.starts_with("~\\")) return place.home / dir.substr(2);
    std::filesystem::path path(dir);
    if (path.is_absolute()) return path;
    return place.working_dir / path;
}

std::string project_folder(const std::filesystem::path& working_dir) {
    std::string name = working_dir.filename().string();
    // "/work/app/" has an empty filename, and its parent "/work/app" yields "app". For "/" both
    // are empty, so the name becomes "project".
    if (name.empty()) name = working_dir.parent_path().filename().string();  // a trailing "/"
    name = name.empty() ? std::string("project") : safe_name(name);
    return name + "-" + config::project_key(working_dir);
}

std::string transcript_head(std::string_view display_time, std::string_view model, std::uint64_t context_window,
                            std::string_view cwd, std::string_view user_text) {
    return fmt::format(
        "# Turn {} [build:dev]\n**env:** model={}, ctx_window={}, cwd={}\n\n## User\n```\n{}\n```\n\n## Agent\n\n",
        display_time, model, context_window, cwd, user_text);
}

std::string request_line(std::size_t messages, std::uint64_t estimated_tokens, std::size_t tools) {
    return fmt::format("  _[request: {}msgs \xC2\xB7 {}tok \xC2\xB7 {}tools]_\n\n", messages, estimated_tokens, tools);
}

std::string tool_call_line(std::string_view tool, std::string_view arguments) {
    std::string escaped;
    escaped.reserve(arguments.size());
    for (char c : arguments) {
        // A bare backtick would end the code span early: a`b is written as a\`b.
        if (c == '`') escaped += '\\';
        escaped += c;
    }
    return fmt::format("- {} `{}`\n", tool, escaped);
}

std::string quoted_reply(std::string_view trimmed) {
    std::string out = "  > ";
    for (char c : trimmed) {
        out += c;
        // The prefix follows each newline, so "a\nb" gives two quoted lines. Text ending in a
        // newline would leave an empty quoted line, hence the trimmed input.
        if (c == '\n') out += "  > ";
    }
    out += "\n\n";
    return out;
}

std::string error_entry(std::string_view error) { return fmt::format("**Error:** {}\n\n", error); }

std::string tool_result_entry(std::string_view tool, std::string_view call_id, bool is_error,
                              std::optional<std::uint64_t> duration_ms, std::string_view result) {
    // With 42 the entry reads "ok, dur=42ms"; without a duration, just "ok".
    const std::string duration = duration_ms ? fmt::format(", dur={}ms", *duration_ms) : std::string();
    return fmt::format("**Tool result:** `{}` (`{}`, {}{})\n```\n{}\n```\n\n", tool, call_id,
                       is_error ? "error" : "ok", duration, result);
}

std::string stats_entry(std::uint64_t requests, std::uint64_t tool_calls, double seconds, std::uint64_t tokens,
                        std::string_view reason) {
    return fmt::format("---\n**Stats:** {} turns, {} tool calls, {:.1f}s, {} tokens\n**End:** reason={}\n", requests,
                       tool_calls, seconds, tokens, reason);
}

}  // namespace quorvel::coding::datalog
