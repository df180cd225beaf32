// Builds `Command` and the nested group records from parse results, one level at a time.
#include "cli/command_from_matches.hpp"

#include <string>

#include "cli/detail/field_reader.hpp"

namespace quorvel::cli {

namespace {

using detail::FieldReader;

// One nested level picked out of its parent's parse result.
struct Level {
    // The converters switch on this number, so it binds them to the push order in the group specs:
    // `dump` is the fourth entry of telemetry_group(), hence case 3 in telemetry_from().
    // Reordering a spec means renumbering its switch.
    std::size_t index;  // among the parent's subcommands, in their listed order
    // Neither pointer owns anything. This one reaches into the parent's Matches and `cmd` into the
    // parent's subcommand vector, so both parents must stay alive and unmoved while the Level is
    // in use.
    Matches* matches;
    const CommandSpec* cmd;
};

// Finds the recorded name by a linear search over the parent's spec and returns its position with
// the nested parse result. Both errors are built against the parent, because that is the level at
// which the choice was missing or unknown.
Result<Level, ParseError> pick_level(Matches& parent, const CommandSpec& parent_cmd) {
    const std::optional<std::string>& name = parent.subcommand_name();
    // The name and the nested result are both needed: the name selects the spec, and the result is
    // what the converter reads from.
    if (!name || !parent.subcommand()) {
        return raw_parse_error(ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided",
                               parent_cmd);
    }
    // The search ends at the help entry, so an entry listed after it would be reported as not
    // recognized. Real subcommands therefore have to come before help.
    for (std::size_t i = 0; i < parent_cmd.subcommands.size(); ++i) {
        const CommandSpec& sub = parent_cmd.subcommands[i];
        // The built-in help subcommand answers during the parse and never reaches a record.
        if (sub.name == kHelpSubcommand) break;
        if (sub.name == *name) return Level{i, parent.subcommand(), &sub};
    }
    return raw_parse_error(ParseErrorKind::InvalidSubcommand, "the subcommand '" + *name + "' wasn't recognized",
                           parent_cmd);
}

// The reader holds on to a failure instead of returning it from each call, so a converter can read
// its fields straight through and check once here. The record argument is complete before this
// body runs, so no read comes after the check, and a record built despite a failure is dropped.
template <typename Record>
Result<Record, ParseError> finish(Record record, const FieldReader& r) {
    if (r.error()) return *r.error();
    return record;
}

// Keeps an absent value apart from a given zero. The cast drops high bits, 4294967296 would turn
// into 0, so callers must read the number with a 32-bit range first.
std::optional<std::uint32_t> optional_u32(std::optional<std::uint64_t> v) {
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// Unlike the group converters this one has no nested level: `m` already belongs to the command
// itself. The reads are keyed by argument id, so renaming an id in the spec has to be matched
// here.
Result<ReviewArgs, ParseError> review_from(Matches& m, const CommandSpec& cmd) {
    FieldReader r(m, cmd);
    ReviewArgs a;
    a.base = r.text("base");
    a.staged = r.flag("staged");
    // Stays 64 bits wide, like `max_duration` below. Only the fields read with kUnsigned32 go
    // through optional_u32().
    a.pr = r.number("pr", kUnsigned64);
    a.diff_file = r.text("diff_file");
    // The required_ readers give a plain value instead of an optional, so the spec must make sure
    // that one exists, by a default or by demanding the argument.
    a.repo = r.required_path("repo");
    a.model = r.text("model");
    a.api_key = r.text("api_key");
    a.base_url = r.text("base_url");
    a.provider = r.text("provider");
    a.config = r.path("config");
    a.no_telemetry = r.flag("no_telemetry");
    a.system_prompt = r.text("system_prompt");
    a.system_prompt_file = r.text("system_prompt_file");
    a.append_system_prompt = r.text("append_system_prompt");
    a.append_system_prompt_file = r.text("append_system_prompt_file");
    a.rules_dir = r.path("rules_dir");
    a.no_rules = r.flag("no_rules");
    a.task = r.text("task");
    a.task_file = r.text("task_file");
    a.stream_timeout = r.required_number("stream_timeout", kUnsigned64);
    a.max_rounds = optional_u32(r.number("max_rounds", kUnsigned32));
    a.max_duration = r.number("max_duration", kUnsigned64);
    a.context_window = optional_u32(r.number("context_window", kUnsigned32));
    a.json = r.flag("json");
    a.no_web = r.flag("no_web");
    a.graph_max_files = optional_u32(r.number("graph_max_files", kUnsigned32));
    a.no_coverage = r.flag("no_coverage");
    a.skill_dirs = r.paths("skill_dirs");
    return finish(std::move(a), r);
}

Result<McpCommand, ParseError> mcp_from(Matches& m, const CommandSpec& cmd) {
    Result<Level, ParseError> level = pick_level(m, cmd);
    if (!level) return std::move(level).error();
    // The fields belong to the chosen nested command, so the reader is opened on that level and
    // not on `m`.
    FieldReader r(*level->matches, *level->cmd);
    // Built in place: McpCommand has no default constructor (its nested records carry member defaults).
    auto nested = [&]() -> decltype(McpCommand::command) {
        // Braced initializers are evaluated left to right, so the fields are read in the order
        // written, which must also be the order of the record's members.
        switch (level->index) {
            case 0:
                return McpCommand::Add{r.required_text("name"), r.texts("command"), r.flag("global"), r.path("dir")};
            case 1: return McpCommand::AddGithubOauth{r.required_text("name"), r.flag("global"), r.path("dir")};
            case 2:
                return McpCommand::Login{r.required_text("name"), r.required_text("provider"), r.text("client_id"),
                                         r.text("client_secret_env"), r.texts("scopes")};
            // Stands for index 3, `logout`, the last entry of mcp_group(). An entry appended there
            // without a case of its own would end up here too.
            default: return McpCommand::Logout{r.required_text("name")};
        }
    };
    // nested() runs while the argument is being built, before finish() looks at the reader's
    // error.
    return finish(McpCommand{nested()}, r);
}

// The group has a single nested command, `probe`, so the index is not consulted. A second one
// would need a switch as in the other groups.
Result<LspCommand, ParseError> lsp_from(Matches& m, const CommandSpec& cmd) {
    Result<Level, ParseError> level = pick_level(m, cmd);
    if (!level) return std::move(level).error();
    FieldReader r(*level->matches, *level->cmd);
    LspCommand::Probe p;
    p.file = r.required_path("file");
    p.line = optional_u32(r.number("line", kPositive32));
    p.col = optional_u32(r.number("col", kPositive32));
    // The number becomes the enumerator directly, so LspMethod has to follow the order of
    // possible_values in lsp_probe(), where `hover` stands third and is therefore 2. An absent
    // option leaves the record's own initial value.
    if (std::optional<std::size_t> method = r.choice("method")) p.method = static_cast<LspMethod>(*method);
    p.no_lsp_init_options = r.flag("no_lsp_init_options");
    // LspTrace depends in the same way on the order `messages`, `verbose`.
    if (std::optional<std::size_t> trace = r.choice("trace")) p.trace = static_cast<LspTrace>(*trace);
    return finish(LspCommand{std::move(p)}, r);
}

Result<TelemetryCommand, ParseError> telemetry_from(Matches& m, const CommandSpec& cmd) {
    Result<Level, ParseError> level = pick_level(m, cmd);
    if (!level) return std::move(level).error();
    FieldReader r(*level->matches, *level->cmd);
    TelemetryCommand out;
    switch (level->index) {
        case 0: out.command = TelemetryCommand::Status{}; break;
        case 1: out.command = TelemetryCommand::Enable{}; break;
        case 2: out.command = TelemetryCommand::Disable{}; break;
        case 3:
            // telemetry_dump() gives `last` the default "50", which is why it can be read as
            // required though the user may leave it out.
            out.command = TelemetryCommand::Dump{static_cast<std::size_t>(r.required_number("last", kMachineWord)),
                                                 r.flag("pretty")};
            break;
        case 4: out.command = TelemetryCommand::Clear{}; break;
        default: out.command = TelemetryCommand::Recover{};
    }
    return finish(std::move(out), r);
}

// Runs two levels below the root: plugin_from() passes in the result and spec of its own
// `marketplace` entry.
Result<MarketplaceCommand, ParseError> marketplace_from(Matches& m, const CommandSpec& cmd) {
    Result<Level, ParseError> level = pick_level(m, cmd);
    if (!level) return std::move(level).error();
    FieldReader r(*level->matches, *level->cmd);
    MarketplaceCommand out;
    switch (level->index) {
        case 0: out.command = MarketplaceCommand::Add{r.required_text("url")}; break;
        case 1: out.command = MarketplaceCommand::Remove{r.required_text("name")}; break;
        case 2: out.command = MarketplaceCommand::Update{r.required_text("name")}; break;
        default: out.command = MarketplaceCommand::List{};
    }
    return finish(std::move(out), r);
}

Result<PluginCommand, ParseError> plugin_from(Matches& m, const CommandSpec& cmd) {
    Result<Level, ParseError> level = pick_level(m, cmd);
    if (!level) return std::move(level).error();
    // Index 0 is `marketplace`, a group rather than a plain command, so the conversion descends
    // once more. It returns before a reader is opened, and the switch below starts at 1.
    if (level->index == 0) {
        Result<MarketplaceCommand, ParseError> market = marketplace_from(*level->matches, *level->cmd);
        // An error from the inner level passes through unchanged and so still refers to the
        // marketplace spec.
        if (!market) return std::move(market).error();
        return PluginCommand{std::move(*market)};
    }
    FieldReader r(*level->matches, *level->cmd);
    PluginCommand out;
    switch (level->index) {
        case 1: out.command = PluginCommand::Install{r.required_text("spec")}; break;
        case 2: out.command = PluginCommand::Uninstall{r.required_text("spec")}; break;
        case 3: out.command = PluginCommand::Trust{r.required_text("name")}; break;
        case 4: out.command = PluginCommand::Untrust{r.required_text("name")}; break;
        default: out.command = PluginCommand::List{};
    }
    return finish(std::move(out), r);
}

Result<HooksCommand, ParseError> hooks_from(Matches& m, const CommandSpec& cmd) {
    Result<Level, ParseError> level = pick_level(m, cmd);
    if (!level) return std::move(level).error();
    FieldReader r(*level->matches, *level->cmd);
    HooksCommand out;
    switch (level->index) {
        case 0: out.command = HooksCommand::List{}; break;
        case 1: out.command = HooksCommand::Test{r.required_text("name")}; break;
        default: out.command = HooksCommand::Paths{};
    }
    return finish(std::move(out), r);
}

Result<ScheduleCommand, ParseError> schedule_from(Matches& m, const CommandSpec& cmd) {
    Result<Level, ParseError> level = pick_level(m, cmd);
    if (!level) return std::move(level).error();
    return ScheduleCommand{};
}

// Wraps a nested record's conversion as a `Command`.
template <typename Record>
Result<Command, ParseError> wrap(Result<Record, ParseError> record) {
    if (!record) return std::move(record).error();
    return Command{std::move(*record)};
}

}  // namespace

// Picks the root subcommand and either fills a small record on the spot or hands the same level to
// a converter for the larger ones. The case numbers follow the order of the root's subcommands.
Result<Command, ParseError> command_from_matches(Matches& level_matches, const CommandSpec& root) {
    Result<Level, ParseError> level = pick_level(level_matches, root);
    if (!level) return std::move(level).error();
    Matches& m = *level->matches;
    const CommandSpec& cmd = *level->cmd;
    FieldReader r(m, cmd);
    Command out;
    switch (level->index) {
        case 0: out.value = Command::Login{}; break;
        case 1: out.value = Command::Logout{}; break;
        case 2: out.value = Command::Status{}; break;
        case 3: out.value = Command::Resume{r.text("session")}; break;
        case 4: out.value = Command::Upgrade{r.flag("force")}; break;
        case 5: out.value = Command::Rollback{}; break;
        case 6: out.value = Command::Brevix{}; break;
        // The delegating cases return without finish(). Nothing has been read through `r` by then,
        // and each converter checks a reader of its own.
        case 7: return wrap(review_from(m, cmd));
        case 8: return wrap(mcp_from(m, cmd));
        case 9: return wrap(lsp_from(m, cmd));
        case 10:
            // The cast to 16 bits relies on the kUnsigned16 range given to the reader; a port of
            // 65536 would otherwise wrap to 0.
            out.value = Command::Daemon{static_cast<std::uint16_t>(r.required_number("port", kUnsigned16)),
                                        r.text("client"), r.number("idle_timeout", kUnsigned64), r.flag("no_auth")};
            break;
        case 11:
            out.value = Command::Webui{static_cast<std::uint16_t>(r.required_number("port", kUnsigned16)),
                                       r.required_text("host"), r.flag("no_open"), r.flag("local")};
            break;
        case 12: return wrap(telemetry_from(m, cmd));
        case 13: return wrap(plugin_from(m, cmd));
        case 14:
            out.value = Command::Uninstall{r.flag("yes"), r.flag("purge"), r.flag("keep_data"), r.flag("dry_run")};
            break;
        case 15: out.value = Command::Setup{r.flag("force")}; break;
        case 16: return wrap(hooks_from(m, cmd));
        case 17: return wrap(schedule_from(m, cmd));
        // CompletionShell must list its enumerators in the order of the `shell` choices, because
        // the choice number is cast as it is.
        case 18: out.value = CompletionCommand{static_cast<CompletionShell>(r.required_choice("shell"))}; break;
        case 19: out.value = Askpass{r.required_text("prompt")}; break;
        default: out.value = Command::Acp{};
    }
    return finish(std::move(out), r);
}

}  // namespace quorvel::cli
