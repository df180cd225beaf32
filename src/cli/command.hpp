// The subcommand records: what each subcommand and its arguments turn into after parsing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/build_info.hpp"

namespace quorvel::cli {

using Path = std::filesystem::path;

// In the order of kCompletionShells.
enum class CompletionShell { Bash, Elvish, Fish, Powershell, Zsh };
// Uses the enumerator's value as the index into kCompletionShells, so Fish, with value 2, gives
// the third entry. A new shell needs its place in both.
std::string_view shell_name(CompletionShell shell);

struct CompletionCommand {
    CompletionShell shell = CompletionShell::Bash;
    // The records define equality because std::variant compares through the operators of its
    // alternatives, and the defaulted comparisons of Command and Cli rest on that.
    bool operator==(const CompletionCommand&) const = default;
};

struct Askpass {
    std::string prompt;
    bool operator==(const Askpass&) const = default;
};

// An empty optional means the option was not given, which keeps it apart from a given zero or
// empty string; plain members carry their default instead. The record does not make base, staged,
// pr and diff_file exclude one another, so code that reads it must not assume that only one is
// set.
struct ReviewArgs {
    std::optional<std::string> base;
    bool staged = false;
    std::optional<std::uint64_t> pr;
    std::optional<std::string> diff_file;
    // Relative, so it means the working directory of the process at the time the path is used.
    Path repo = ".";
    std::optional<std::string> model;
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    std::optional<std::string> provider;
    std::optional<Path> config;
    bool no_telemetry = false;
    std::optional<std::string> system_prompt;
    // A string here, while the member of the same name in Cli is a path; code that passes one to
    // the other has to convert.
    std::optional<std::string> system_prompt_file;
    std::optional<std::string> append_system_prompt;
    std::optional<std::string> append_system_prompt_file;
    std::optional<Path> rules_dir;
    bool no_rules = false;
    std::optional<std::string> task;
    std::optional<std::string> task_file;
    // Not optional, unlike max_duration: a reader gets 180 when nothing was given and cannot tell
    // that from a typed 180.
    std::uint64_t stream_timeout = 180;
    std::optional<std::uint32_t> max_rounds;
    std::optional<std::uint64_t> max_duration;
    std::optional<std::uint32_t> context_window;
    bool json = false;
    bool no_web = false;
    std::optional<std::uint32_t> graph_max_files;
    bool no_coverage = false;
    std::vector<Path> skill_dirs;
    bool operator==(const ReviewArgs&) const = default;
};

// One nested record per subcommand, with the variant holding exactly one of them. Readers should
// branch on the held type, since Add and Logout, for example, both have a name.
struct McpCommand {
    struct Add {
        std::string name;
        // One element per word, so an argument that contains spaces stays whole without quoting.
        std::vector<std::string> command;  // the executable, then its arguments
        bool global = false;
        std::optional<Path> dir;
        bool operator==(const Add&) const = default;
    };
    struct AddGithubOauth {
        // Filled in beforehand, unlike Add::name, which starts out empty.
        std::string name = "github";
        bool global = false;
        std::optional<Path> dir;
        bool operator==(const AddGithubOauth&) const = default;
    };
    struct Login {
        std::string name;
        std::string provider = "github";
        std::optional<std::string> client_id;
        std::optional<std::string> client_secret_env;
        std::vector<std::string> scopes;
        bool operator==(const Login&) const = default;
    };
    struct Logout {
        std::string name;
        bool operator==(const Logout&) const = default;
    };
    std::variant<Add, AddGithubOauth, Login, Logout> command;
    bool operator==(const McpCommand&) const = default;
};

enum class LspMethod { Definition, References, Hover, DocumentSymbols };
enum class LspTrace { Messages, Verbose };

struct LspCommand {
    struct Probe {
        Path file;
        std::optional<std::uint32_t> line;  // one-based
        std::optional<std::uint32_t> col;   // one-based, in Unicode characters
        // Empty is a state of its own and differs from Definition, the enumerator with value 0.
        std::optional<LspMethod> method;
        bool no_lsp_init_options = false;
        std::optional<LspTrace> trace;
        bool operator==(const Probe&) const = default;
    };
    // With a single alternative the index is 0, yet readers go through the variant as in the other
    // groups, so another record can be added beside Probe.
    std::variant<Probe> command;
    bool operator==(const LspCommand&) const = default;
};

// The records without members act as tags: the choice lies in which alternative is held, and two
// Status values are equal.
struct TelemetryCommand {
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Enable {
        bool operator==(const Enable&) const = default;
    };
    struct Disable {
        bool operator==(const Disable&) const = default;
    };
    struct Dump {
        std::size_t last = 50;
        bool pretty = false;
        bool operator==(const Dump&) const = default;
    };
    struct Clear {
        bool operator==(const Clear&) const = default;
    };
    struct Recover {
        bool operator==(const Recover&) const = default;
    };
    // A default-constructed variant holds its first alternative, here Status, which changes
    // nothing by itself in this record. Putting Clear first would make a blank TelemetryCommand
    // mean Clear.
    std::variant<Status, Enable, Disable, Dump, Clear, Recover> command;
    bool operator==(const TelemetryCommand&) const = default;
};

// Sits one level deeper than the other groups: a Command holds a PluginCommand, which holds this,
// which holds one of the four records.
struct MarketplaceCommand {
    struct Add {
        std::string url;
        bool operator==(const Add&) const = default;
    };
    struct Remove {
        std::string name;
        bool operator==(const Remove&) const = default;
    };
    struct Update {
        std::string name;
        bool operator==(const Update&) const = default;
    };
    struct List {
        bool operator==(const List&) const = default;
    };
    std::variant<Add, Remove, Update, List> command;
    bool operator==(const MarketplaceCommand&) const = default;
};

struct PluginCommand {
    struct Install {
        // Kept as one string; the record neither splits it at the "@" nor checks that there is
        // one.
        std::string spec;  // <plugin>@<marketplace>
        bool operator==(const Install&) const = default;
    };
    struct Uninstall {
        std::string spec;
        bool operator==(const Uninstall&) const = default;
    };
    struct Trust {
        std::string name;
        bool operator==(const Trust&) const = default;
    };
    struct Untrust {
        std::string name;
        bool operator==(const Untrust&) const = default;
    };
    struct List {
        bool operator==(const List&) const = default;
    };
    // The first alternative is itself a group, so a default-constructed PluginCommand holds a
    // MarketplaceCommand holding an Add with an empty url.
    std::variant<MarketplaceCommand, Install, Uninstall, Trust, Untrust, List> command;
    bool operator==(const PluginCommand&) const = default;
};

struct HooksCommand {
    struct List {
        bool operator==(const List&) const = default;
    };
    struct Test {
        std::string name;  // an event name or a substring of the hook's command
        bool operator==(const Test&) const = default;
    };
    struct Paths {
        bool operator==(const Paths&) const = default;
    };
    std::variant<List, Test, Paths> command;
    bool operator==(const HooksCommand&) const = default;
};

// The schedule group parses and shows its help; its nested commands come with the scheduler.
struct ScheduleCommand {
    // There is no data to compare, so two of these are equal.
    bool operator==(const ScheduleCommand&) const = default;
};

// One subcommand of the root command with its arguments.
struct Command {
    // A different type from McpCommand::Login, which carries a server name and more; inside
    // Command the unqualified name means this one.
    struct Login {
        bool operator==(const Login&) const = default;
    };
    struct Logout {
        bool operator==(const Logout&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Resume {
        // Empty when no session was named, which is not the same as an empty name.
        std::optional<std::string> session;
        bool operator==(const Resume&) const = default;
    };
    struct Upgrade {
        bool force = false;
        bool operator==(const Upgrade&) const = default;
    };
    struct Rollback {
        bool operator==(const Rollback&) const = default;
    };
    // The old name of `login`, kept as a subcommand of its own.
    struct Brevix {
        // Having its own type gives it its own variant index, so name() returns "brevix" and not
        // "login". Code that handles Login must handle this alternative as well.
        bool operator==(const Brevix&) const = default;
    };
    struct Daemon {
        // Sixteen bits cover the whole port range, 0 to 65535; a wider number must be
        // range-checked before it is stored here.
        std::uint16_t port = kDaemonDefaultPort;
        std::optional<std::string> client;
        std::optional<std::uint64_t> idle_timeout;  // seconds; none leaves it to the daemon's default
        bool no_auth = false;
        bool operator==(const Daemon&) const = default;
    };
    struct Webui {
        std::uint16_t port = kWebUiDefaultPort;
        // The IPv4 loopback address, which other machines cannot reach; listening for them takes
        // an explicit host.
        std::string host = "127.0.0.1";
        bool no_open = false;
        bool local = false;
        bool operator==(const Webui&) const = default;
    };
    struct Uninstall {
        // The four flags are independent as far as the record goes: purge and keep_data can both
        // be true, so the code acting on them has to settle which one counts.
        bool yes = false;
        bool purge = false;
        bool keep_data = false;
        bool dry_run = false;
        bool operator==(const Uninstall&) const = default;
    };
    struct Setup {
        bool force = false;
        bool operator==(const Setup&) const = default;
    };
    struct Acp {
        bool operator==(const Acp&) const = default;
    };

    // In the order the subcommands are attached; kSubcommandNames follows the same order.
    using Variant = std::variant<Login, Logout, Status, Resume, Upgrade, Rollback, Brevix, ReviewArgs, McpCommand,
                                 LspCommand, Daemon, Webui, TelemetryCommand, PluginCommand, Uninstall, Setup,
                                 HooksCommand, ScheduleCommand, CompletionCommand, Askpass, Acp>;
    // Starts as Login, the first alternative, so a default-constructed Command reports the name
    // "login". Code that fills a Command must assign the value and not rely on a blank state.
    Variant value;

    // The subcommand's name as typed ("review", "__askpass").
    std::string_view name() const;
    bool operator==(const Command&) const = default;
};

// Indexed by value.index() in name(): ReviewArgs is alternative 7, and entry 7 is "review". Insert
// a new subcommand at the same position in both lists and raise the array size.
inline constexpr std::array<std::string_view, 21> kSubcommandNames = {
    "login",     "logout", "status", "resume",   "upgrade",    "rollback",  "brevix",
    "review",    "mcp",    "lsp",    "daemon",   "webui",      "telemetry", "plugin",
    "uninstall", "setup",  "hooks",  "schedule", "completion", "__askpass", "acp"};
// Compares the counts only. Two entries swapped in one list still compile, and name() would then
// return the wrong word for both.
static_assert(kSubcommandNames.size() == std::variant_size_v<Command::Variant>);

}  // namespace quorvel::cli
