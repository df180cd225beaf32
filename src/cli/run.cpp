// Command dispatch: interface language, parse, launch rules, then the session launch or a subcommand.
#include "cli/run.hpp"

#include <cstdio>
#include <system_error>

#include "cli/cli.hpp"
#include "cli/dispatch.hpp"
#include "cli/interface_texts.hpp"
#include "cli/launch_rules.hpp"
#include "cli/session_launch.hpp"
#include "config/home.hpp"
#include "config/load_config.hpp"
#include "config/offline_state.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::cli {

namespace {

// The configuration at `path` for what is decided before the launch reads it properly: any
// failure is the same as no file.
std::optional<config::Config> quiet_config(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    Result<config::Config> loaded = config::Config::load(path);
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
}

bool routes_to_session_launch(const Cli& cli) {
    return !cli.command || std::holds_alternative<Command::Resume>(cli.command->value);
}

}  // namespace

async::Task<Result<int>> run(StartInstant start, std::vector<std::string> args) {
    const std::optional<std::string> language = early_language(args);
    apply_interface_texts(language);

    Result<Cli, ParseError> parsed = parse_cli(args);
    if (!parsed) co_return print_parse_error(parsed.error());
    Cli& cli = *parsed;

    Result<std::optional<std::string>> system_prompt =
        resolve_system_prompt_override(cli.system_prompt, cli.system_prompt_file);
    if (!system_prompt) co_return std::move(system_prompt).error();
    Result<std::optional<std::string>> append_prompt =
        resolve_system_prompt_override(cli.append_system_prompt, cli.append_system_prompt_file);
    if (!append_prompt) co_return std::move(append_prompt).error();
    if (std::optional<Error> refused = root_flags_error(cli, system_prompt->has_value() || append_prompt->has_value())) {
        co_return std::move(*refused);
    }

    // sudo and ssh call this for a password; no answer is given, so they fail at once.
    if (cli.command && std::holds_alternative<Askpass>(cli.command->value)) co_return 1;

    if ((cli.tui && (cli.audit || cli.demo)) || cli.probe_terminal) {
        std::fputs("quorvel: the screen checks are not part of this build yet\n", stderr);
        co_return 1;
    }

    SessionLaunchInput input;
    input.administrator = running_as_administrator();
    {
        const std::filesystem::path path = cli.config ? *cli.config : config::config_path();
        std::optional<config::Config> settings = quiet_config(path);
        config::offline_mode(settings ? &*settings : nullptr);
    }
    input.resume = resume_target(cli);
    if (!routes_to_session_launch(cli)) co_return dispatch_command(std::move(*cli.command));

    input.system_prompt = std::move(*system_prompt);
    input.append_system_prompt = std::move(*append_prompt);
    input.early_language = language;
    input.start = start;
    Result<int> status = co_await launch_from_command_line(cli, std::move(input));
    co_return status;
}

}  // namespace quorvel::cli
