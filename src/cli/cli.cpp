// Converts the root command's parse result into the `Cli` record.
#include "cli/cli.hpp"

#include "cli/parser.hpp"
#include "cli/root_command.hpp"

namespace quorvel::cli {

namespace {

class Converter {
public:
    Converter(Matches& m, const CommandSpec& root) : m_(m), root_(root) {}

    std::optional<std::string> text(std::string_view id) { return m_.take_one(id); }

    std::optional<std::filesystem::path> path(std::string_view id) {
        std::optional<std::string> v = m_.take_one(id);
        if (!v) return std::nullopt;
        return std::filesystem::path(std::move(*v));
    }

    bool flag(std::string_view id) {
        std::optional<bool> v = m_.take_flag(id);
        if (!v) {
            if (!error_) error_ = missing(id);
            return false;
        }
        return *v;
    }

    OutputFormat output_format() {
        std::optional<std::string> v = m_.take_one("output_format");
        if (!v) {
            if (!error_) error_ = missing("output_format");
            return OutputFormat::Text;
        }
        return *v == "jsonl" ? OutputFormat::Jsonl : OutputFormat::Text;
    }

    std::optional<ParseError> error_;

private:
    ParseError missing(std::string_view id) const {
        return raw_parse_error(ParseErrorKind::MissingRequiredArgument,
                               "the following required argument was not provided: " + std::string(id), root_);
    }

    Matches& m_;
    const CommandSpec& root_;
};

}  // namespace

Result<Cli, ParseError> cli_from_matches(Matches& matches, const CommandSpec& root) {
    Converter c(matches, root);
    Cli cli;
    cli.follow_up = c.text("follow_up");
    cli.follow_up_new_file = c.path("follow_up_new_file");
    cli.system_prompt = c.text("system_prompt");
    cli.system_prompt_file = c.path("system_prompt_file");
    cli.append_system_prompt = c.text("append_system_prompt");
    cli.append_system_prompt_file = c.path("append_system_prompt_file");

    if (const std::optional<std::string>& name = matches.subcommand_name();
        name && root.find_subcommand(*name)) {
        cli.command = Command{*name, std::nullopt};
        if (*name == "completion" && matches.subcommand()) cli.command->shell = matches.subcommand()->take_one("shell");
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
    cli.output_format = c.output_format();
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

    if (c.error_) return std::move(*c.error_);
    return cli;
}

Result<Cli, ParseError> parse_cli(const std::vector<std::string>& args) {
    CommandSpec root = root_command();
    Result<Matches, ParseError> parsed = parse(root, args);
    if (!parsed) return std::move(parsed).error();
    return cli_from_matches(*parsed, root);
}

}  // namespace quorvel::cli
