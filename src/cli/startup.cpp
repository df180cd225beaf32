// The start-up phase: log file, banner, encoding warning, dev notice, `run` and its fatal error.
#include "cli/startup.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/log.hpp"
#include "base/log_file.hpp"
#include "base/log_filter.hpp"
#include "cli/build_info.hpp"
#include "cli/fatal_error.hpp"
#include "config/home.hpp"

namespace quorvel::cli {

namespace {

// Prepares the process for the main run and turns its outcome into an exit status. The locale
// helpers feed one warning: the charset is cut out of the environment, compared with UTF-8 and put
// into the text. Logging is set up first so that the build line and what follows can reach the log
// file.
bool is_utf8_name(std::string_view charset) {
    std::string lower;
    for (char c : charset) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "utf-8" || lower == "utf8";
}

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::optional<std::string> locale_charset(const EnvSnapshot& env) {
    for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        std::optional<std::string_view> value = env.get(name);
        if (!value || value->empty()) continue;
        // The first non-empty variable decides even without a charset: LC_ALL=C gives none,
        // whatever LANG says. A value of de_DE.ISO-8859-15@euro gives ISO-8859-15.
        const auto dot = value->find('.');
        if (dot == std::string_view::npos) return std::nullopt;
        std::string_view rest = value->substr(dot + 1);
        return std::string(rest.substr(0, rest.find('@')));
    }
    return std::nullopt;
}

std::string encoding_warning(const EnvSnapshot& env) {
    std::optional<std::string> charset = locale_charset(env);
    if (charset && is_utf8_name(*charset)) return {};
    return "Terminal character set: " + charset.value_or("none") + " (expected UTF-8).\n" +
           "CJK input/output may be garbled. Use a UTF-8 locale, or launch with:\n" +
           "LC_ALL=C.UTF-8 quorvel\n";
}

// Looks at the name alone. If the link cannot be read, the answer is false.
bool running_from_backup() {
    std::error_code ec;
    // The kernel keeps this link at the file's current name, so a binary renamed to end in .bak
    // while it runs counts as well.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return !ec && exe.filename().string().ends_with(".bak");
}

// `args` is taken by value so that it lives in the coroutine frame until `run` takes it over.
async::Task<int> startup_phase(StartInstant start, std::vector<std::string> args) {
    const EnvSnapshot& env = process_env();
    log::init_file_logging(config::home_dir(), log::filter_from_env(env));
    QV_INFO("quorvel", "running quorvel build", {"running_version", kVersionText},
            {"process_id", static_cast<long long>(::getpid())});
    // Only a terminal shows the text; output into pipes and files is read by programs.
    if (::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO)) write_stderr(encoding_warning(env));
    // Must come before `args` is moved into `run`. The break keeps a repeated --dev from printing
    // the notice twice.
    for (const std::string& arg : args) {
        if (arg == "--dev") {
            write_stderr("[dev] auto-update disabled\n");
            break;
        }
    }
    Result<int> outcome = co_await run(start, std::move(args));
    // A status from `run` passes through unchanged, zero or not; only an Error becomes a report
    // and status 1.
    if (outcome) co_return *outcome;
    write_stderr(fatal_error_report(outcome.error()));
    co_return 1;
}

}  // namespace quorvel::cli
