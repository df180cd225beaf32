// The parsed command line: the `Cli` record and its conversion from a parse result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cli/command.hpp"
#include "cli/matches.hpp"
#include "cli/parse_error.hpp"
#include "cli/spec.hpp"

namespace quorvel::cli {

enum class OutputFormat { Text, Jsonl };

struct Cli {
    std::optional<std::string> follow_up;
    std::optional<std::filesystem::path> follow_up_new_file;
    std::optional<std::string> system_prompt;
    std::optional<std::filesystem::path> system_prompt_file;
    std::optional<std::string> append_system_prompt;
    std::optional<std::filesystem::path> append_system_prompt_file;
    std::optional<Command> command;
    bool continue_last = false;
    std::optional<std::string> resume;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> lang;
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> seed_config;
    std::optional<std::filesystem::path> dir;
    std::optional<std::string> prompt;
    std::optional<std::filesystem::path> prompt_file;
    bool ephemeral = false;
    bool no_tools = false;
    OutputFormat output_format = OutputFormat::Text;
    bool verbose = false;
    bool dev = false;
    bool no_telemetry = false;
    bool dangerously_skip_permissions = false;
    bool tui = false;
    bool mascot = false;
    std::optional<std::string> theme;
    bool probe_terminal = false;
    bool no_mouse = false;
    bool audit = false;
    bool demo = false;

    bool operator==(const Cli&) const = default;
};

// Converts the root command's parse result, taking the values out of `matches`. `root` is the
// tree that produced it; errors are reported against it.
Result<Cli, ParseError> cli_from_matches(Matches& matches, const CommandSpec& root);

// Builds the root command, parses `args` (the words after the program path) and converts.
Result<Cli, ParseError> parse_cli(const std::vector<std::string>& args);

}  // namespace quorvel::cli
