// Command dispatch: parses the command line; sessions and subcommands are not wired in yet.
#include "cli/run.hpp"

#include <cstdio>

#include "cli/cli.hpp"
#include "cli/entry.hpp"

namespace quorvel::cli {

async::Task<int> run(StartInstant /*start*/, std::vector<std::string> args) {
    Result<Cli, ParseError> parsed = parse_cli(args);
    if (!parsed) co_return print_parse_error(parsed.error());
    // Reached when options the early scan does not know stand before the subcommand.
    const Cli& cli = *parsed;
    if (cli.command && cli.command->name == "completion")
        co_return print_completion_script(cli.command->shell.value_or("bash")) ? 0 : 1;
    std::fputs("quorvel: sessions are not available yet in this build.\n", stderr);
    co_return 1;
}

}  // namespace quorvel::cli
