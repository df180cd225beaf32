// Converts the root command's parse result into the `Cli` record.
#include "cli/cli.hpp"

#include "cli/command_from_matches.hpp"
#include "cli/detail/field_reader.hpp"
#include "cli/parser.hpp"
#include "cli/root_command.hpp"

namespace quorvel::cli {

// Turns the argument words into a Cli in two steps: parse checks them against the command tree,
// then cli_from_matches reads the result field by field. All root fields go through one
// FieldReader, whose error is looked at once, after the last read. The same tree must serve both
// steps.
Result<Cli, ParseError> cli_from_matches(Matches& matches, const CommandSpec& root) {
    detail::FieldReader c(matches, root);
    Cli cli;
    cli.follow_up = c.text("follow_up");
    cli.follow_up_new_file = c.path("follow_up_new_file");
    cli.system_prompt = c.text("system_prompt");
    cli.system_prompt_file = c.path("system_prompt_file");
    cli.append_system_prompt = c.text("append_system_prompt");
    cli.append_system_prompt_file = c.path("append_system_prompt_file");

    // Without a subcommand, or with a name the tree does not know, cli.command stays empty.
    if (const std::optional<std::string>& name = matches.subcommand_name(); name && root.find_subcommand(*name)) {
        Result<Command, ParseError> command = command_from_matches(matches, root);
        // Returns ahead of the check at the end, so a subcommand's error wins over one from the
        // root fields.
        if (!command) return std::move(command).error();
        cli.command = std::move(*command);
    }

    cli.continue_last = c.flag("continue_last");
    cli.resume = c.text("resume");
    cli.provider = c.text("provider");
    cli.model = c.text("model");
    cli.lang = c.text("lang");
    cli.config = c.path("config");
    cli.seed_config = c.path("seed_config");
    cli.dir = c.path("dir");
    cli.prompt = c.text("prompt");
    cli.prompt_file = c.path("prompt_file");

    cli.ephemeral = c.flag("ephemeral");
    cli.no_tools = c.flag("no_tools");
    // The cast relies on the choices being listed in the order of OutputFormat: 0 is Text, 1 is
    // Jsonl.
    cli.output_format = static_cast<OutputFormat>(c.required_choice("output_format"));
    cli.verbose = c.flag("verbose");
    cli.dev = c.flag("dev");
    cli.no_telemetry = c.flag("no_telemetry");
    cli.dangerously_skip_permissions = c.flag("dangerously_skip_permissions");
    cli.tui = c.flag("tui");
    cli.mascot = c.flag("mascot");
    cli.theme = c.text("theme");
    cli.probe_terminal = c.flag("probe_terminal");
    cli.no_mouse = c.flag("no_mouse");
    cli.audit = c.flag("audit");
    cli.demo = c.flag("demo");

    // Must stay after the last read through the reader; an error from a later read would go
    // unreported.
    if (c.error()) return *c.error();
    return cli;
}

Result<Cli, ParseError> parse_cli(const std::vector<std::string>& args) {
    CommandSpec root = root_command();
    Result<Matches, ParseError> parsed = parse(root, args);
    if (!parsed) return std::move(parsed).error();
    return cli_from_matches(*parsed, root);
}

}  // namespace quorvel::cli
