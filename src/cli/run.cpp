// Command dispatch: parses the command line and hands a subcommand to its handler.
#include "cli/run.hpp"

#include <cstdio>

#include "cli/cli.hpp"
#include "cli/dispatch.hpp"
#include "cli/startup_config.hpp"

namespace quorvel::cli {

async::Task<int> run(StartInstant /*start*/, std::vector<std::string> args) {
    Result<Cli, ParseError> parsed = parse_cli(args);
    if (!parsed) co_return print_parse_error(parsed.error());
    Cli& cli = *parsed;
    if (cli.command) co_return dispatch_command(std::move(*cli.command));
    // A session start reads the configuration; what is wrong with it is said once, here.
    StartupConfig startup = load_startup_config(cli.config);
    std::fwrite(startup.warnings.data(), 1, startup.warnings.size(), stderr);
    std::fputs("quorvel: sessions are not available yet in this build.\n", stderr);
    co_return 1;
}

}  // namespace quorvel::cli
