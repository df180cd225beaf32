// The launch rules: early language, prompt overrides, project folder, root flags, resume target.
#include "cli/launch_rules.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::cli {

namespace {

// Checks and resolves command-line choices before a launch: language, system prompt text, project
// directory, misplaced root flags and the session to resume. Prompt text passes through one path,
// where an inline text wins over a file and both are refused when blank. Failures come back as
// error values, and the functions share no mutable state.
constexpr const char* kBlankOverride = "System prompt overrides must not be empty";

}  // namespace

std::optional<std::string> early_language(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A trailing "--lang" fails the bound, does not match the "--lang=" form either, and so
        // ends the search with no language.
        if (args[i] == "--lang" && i + 1 < args.size()) return args[i + 1];
        if (args[i].starts_with("--lang=")) return args[i].substr(7);
    }
    return std::nullopt;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on Linux and fail only on the first read, so it
    // is refused up front with a clear message.
    if (std::filesystem::is_directory(path, ec)) return Error(ErrorKind::invalid_input, "Is a directory (os error 21)");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Taken before any other call can overwrite `errno`.
        const int code = errno;
        return Error(code == ENOENT ? ErrorKind::not_found : code == EACCES ? ErrorKind::permission_denied : ErrorKind::other,
                     std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
    }
    // A prompt larger than one stored event could never be sent, and a device such as /dev/zero
    // would otherwise be read until memory runs out.
    std::string text;
    char buffer[65536];
    // The last, partial read sets the stream's fail state but still delivers bytes, which `gcount`
    // reveals. A 70000-byte file arrives as 65536 and then 4464 bytes; the next read yields 0 and
    // ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked after each block, so the text never grows more than one buffer past the limit.
        if (text.size() > kPromptFileLimit)
            return Error(ErrorKind::invalid_input, "file exceeds " + std::to_string(kPromptFileLimit) + " bytes");
    }
    if (in.bad()) return Error(ErrorKind::other, "read failed");
    // Validated as a whole, because a multi-byte character may be split between two blocks.
    if (!utf8::is_valid(text)) return Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    return text;
}

Result<std::optional<std::string>> resolve_system_prompt_override(const std::optional<std::string>& given,
                                                                  const std::optional<std::filesystem::path>& file) {
    if (given) {
        // An inline text settles the result here, whether accepted or refused; the file is not
        // opened.
        if (text::trim(*given).empty()) return Error(ErrorKind::invalid_input, kBlankOverride);
        return std::optional<std::string>(*given);
    }
    if (!file) return std::optional<std::string>();
    Result<std::string> content = read_utf8_file(*file);
    if (!content) {
        return Error(ErrorKind::invalid_input,
                     "Cannot read system prompt file " + file->string() + ": " + content.error().to_string());
    }
    if (text::trim(*content).empty()) return Error(ErrorKind::invalid_input, kBlankOverride);
    return std::optional<std::string>(std::move(*content));
}

std::filesystem::path resolve_project_dir(const std::optional<std::filesystem::path>& dir) {
    std::error_code ec;
    if (dir) {
        std::filesystem::path absolute = std::filesystem::absolute(*dir, ec);
        return ec ? *dir : absolute;
    }
    std::filesystem::path current = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : current;
}

std::optional<Error> root_flags_error(const Cli& cli, bool has_prompt_override) {
    if (!cli.command) return std::nullopt;
    // With a subcommand present, any one of these three is enough for the error.
    if (!has_prompt_override && !cli.follow_up && !cli.follow_up_new_file) return std::nullopt;
    return Error(ErrorKind::invalid_input,
                 "Root prompt/follow-up flags apply to the main coding agent; use subcommand-specific options "
                 "where available");
}

bool running_as_administrator() { return ::geteuid() == 0; }

ResumeTarget resume_target(const Cli& cli) {
    if (cli.resume) return {ResumeTarget::Kind::named, *cli.resume};
    if (cli.command) {
        // Another subcommand does not end the search: `--continue` is still looked at below.
        if (const auto* resume = std::get_if<Command::Resume>(&cli.command->value)) {
            if (resume->session) return {ResumeTarget::Kind::named, *resume->session};
            return {ResumeTarget::Kind::most_recent, {}};
        }
    }
    if (cli.continue_last) return {ResumeTarget::Kind::most_recent, {}};
    return {};
}

}  // namespace quorvel::cli
