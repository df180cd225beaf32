// The shell command tool: arguments, the approval predicates, and running one command.
#include "capabilities/tools/bash_tool.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/async/timeout.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/shell/bash_syntax.hpp"
#include "capabilities/shell/output_decoding.hpp"
#include "capabilities/shell/output_helpers.hpp"
#include "capabilities/shell/output_sanitizer.hpp"
#include "capabilities/shell/protected_paths.hpp"
#include "capabilities/shell/risk.hpp"
#include "capabilities/shell/shell_backend.hpp"
#include "capabilities/shell/shell_discovery.hpp"
#include "capabilities/shell/write_targets.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/output_artifact.hpp"
#include "capabilities/tools/tail_lines_schema.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::tools {

namespace bash_run {

// Runs one shell command to its end, a timeout or a cancellation, and turns what it wrote into a
// single answer. Before that, the approval predicates judge the command from its text: its risk,
// write targets that cannot be pinned down and protected paths. They parse the arguments on their
// own and share no state with the run, and each has a fixed answer for arguments that do not
// parse. A separate helper cuts a byte stream into pieces that can be shown while more is still to
// come.
constexpr std::string_view kDroppedMarker = "[earlier output dropped — buffer is capped]\n";

// Adds a line feed unless the text is empty or already ends with one.
void separate(std::string& text) {
    if (!text.empty() && text.back() != '\n') text += '\n';
}

// The marker is added after decoding and cleaning, so neither can alter it. It also makes the text
// non-blank, so a stream that lost output is not reported as empty.
std::string stream_text(const shell::ShellBackend& backend, std::string_view bytes, bool dropped) {
    std::string text = shell::background::sanitize_output(backend.decode_output(bytes));
    return dropped ? std::string(kDroppedMarker) + text : text;
}

// No exit code means that a signal ended the process. The tail preview is given this line too.
std::string exit_status_line(const shell::ProcessExit& exit) {
    return exit.code ? "[exit code " + std::to_string(*exit.code) + "]" : "[process terminated by signal]";
}

// The answer of a command that ran to its exit, before the tail preview and the notes.
std::string output_text(const shell::ShellBackend& backend, const shell::CollectedOutput& collected) {
    // With "a" on stdout, "b" on stderr and exit code 2 the answer has four lines: "a",
    // "[stderr]", "b" and "[exit code 2]". A blank stderr gets no section.
    std::string text = stream_text(backend, collected.out, collected.out_dropped);
    const std::string err = stream_text(backend, collected.err, collected.err_dropped);
    if (!quorvel::text::is_blank(err)) {
        separate(text);
        text += "[stderr]\n";
        text += err;
    }
    const auto& code = collected.exit.code;
    // A failing command that wrote nothing shows its status line alone; "(no output)" is kept for
    // exit code 0, which adds no line of its own.
    if (!code || *code != 0) {
        separate(text);
        text += exit_status_line(collected.exit);
    } else if (quorvel::text::is_blank(text)) {
        text = "(no output)";
    }
    // The credential check reads stderr only. A command ended by a signal has no code and passes
    // false.
    shell::background::append_git_credential_hint(text, code && *code != 0, code,
                                                  shell::background::is_git_credential_failure(err));
    return text;
}

// Targets the text cannot pin down may be protected ones: `cd ~/.ssh && echo k >> authorized_keys`,
// or `echo k >> ../../.ssh/authorized_keys` from a folder whose depth the text does not tell.
bool writes_where_unknown(std::string_view command) {
    using shell::bash_workspace_gate::WriteTargets;
    const WriteTargets targets = shell::bash_workspace_gate::write_targets(command);
    if (targets.kind == WriteTargets::Kind::Undetermined) return true;
    // Normalising comes first, so "a/../x" becomes "x" and passes, while "a/../../x" becomes
    // "../x" and counts as unknown. Whole path components are compared, so a file named "..x" does
    // not match. Absolute targets are left to `writes_protected_path`.
    return std::any_of(targets.paths.begin(), targets.paths.end(), [](const std::string& target) {
        const std::filesystem::path normal = std::filesystem::path(target).lexically_normal();
        return normal.is_relative() && !normal.empty() && *normal.begin() == "..";
    });
}

kernel::ToolResult with_note(kernel::ToolResult result, const std::string& note) {
    result.output += note;
    return result;
}

}  // namespace bash_run

BashTool::BashTool(shell::sensitive_path::SensitivePaths sensitive, std::string name,
                   std::shared_ptr<const shell::ShellBackend> backend,
                   std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts)
    : sensitive_(std::move(sensitive)),
      name_(std::move(name)),
      backend_(std::move(backend)),
      artifacts_(std::move(artifacts)) {}

bool BashTool::has_store() const { return artifacts_ && artifacts_->current_store().has_value(); }

std::string BashTool::description() const { return bash_description(shell::bash::git_bash_available(), has_store()); }

nlohmann::ordered_json BashTool::input_schema() const {
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    schema["properties"]["command"] = {{"type", "string"}, {"description", "The shell command to run"}};
    schema["properties"]["timeout"] = {{"type", "integer"},
                                       {"description", "Max seconds to wait (default 60, max 300)"}};
    schema["required"] = nlohmann::ordered_json::array({"command"});
    if (has_store()) output_artifact::add_tail_lines_property(schema);
    return schema;
}

// The first failing step returns its error at once. `timeout` stays unset when absent, which lets
// `execute` tell a default from a requested value.
Result<BashArgs> parse_bash_args(std::string_view arguments) {
    const auto value = QV_TRY(tool_args::parse(arguments));
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "Args", {"command", "timeout", "output_tail_lines"}, 1));
    BashArgs args;
    args.command = QV_TRY(r.string("command"));
    args.timeout = QV_TRY(r.opt_u64("timeout"));
    args.output_tail_lines = QV_TRY(r.opt_u64("output_tail_lines"));
    return args;
}

bool writes_protected_path(std::string_view command, const std::filesystem::path& user_data_dir) {
    const auto targets = shell::bash_workspace_gate::write_targets(command);
    // False here means not shown to be protected. `command_changes_something` covers undetermined
    // targets by asking `writes_where_unknown` as well.
    if (targets.kind != shell::bash_workspace_gate::WriteTargets::Kind::Paths) return false;
    for (const std::string& target : targets.paths) {
        // A leading home shorthand is expanded before the comparison; a target that cannot be
        // expanded is tested as written.
        const std::filesystem::path path = expand_home(target).value_or(std::filesystem::path(target));
        if (shell::permission_rules::is_protected_path(user_data_dir, path)) return true;
    }
    return false;
}

bool BashTool::is_mutating(std::string_view arguments) const {
    auto args = parse_bash_args(arguments);
    if (!args) return true;
    return command_changes_something(args->command, sensitive_.data_dir());
}

// One reason is enough. `bash_start` uses this too, so a change here alters what both tools ask
// about.
bool command_changes_something(std::string_view command, const std::filesystem::path& user_data_dir) {
    return shell::bash_risk::risk_reason(command).has_value() || bash_run::writes_where_unknown(command) ||
           writes_protected_path(command, user_data_dir);
}

bool BashTool::is_parallel_safe(std::string_view arguments) const {
    auto args = parse_bash_args(arguments);
    // Unreadable arguments are not parallel; a command must be recognised as read-only to run
    // beside others.
    return args && shell::bash_syntax::is_read_only_command(args->command);
}

std::string BashTool::permission_key(std::string_view arguments) const {
    auto args = parse_bash_args(arguments);
    if (!args) return std::string(arguments);
    // The timeout and the tail setting are not part of the key, so approving "make" with a timeout
    // of 60 also covers "make" with 120.
    return shell::background::command_approval_key(args->command);
}

std::optional<std::string> BashTool::grant_scope(std::string_view arguments) const {
    // Tested on the raw arguments before any parsing, so it holds for malformed ones too. An empty
    // answer means that no standing grant is offered.
    if (sensitive_.is_sensitive(arguments)) return std::nullopt;
    // Reads just the command, not the whole `BashArgs`, so a malformed `timeout` does not hide a
    // protected write target from the test below.
    auto command = [&]() -> Result<std::string> {
        const auto value = QV_TRY(tool_args::parse(arguments));
        const auto r = QV_TRY(tool_args::RecordReader::open(value, "Args", {"command", "timeout", "output_tail_lines"}, 1));
        return r.string("command");
    }();
    // The family is the tool's own name, so a standing bash grant never covers PowerShell.
    if (!command) return name_;
    if (writes_protected_path(*command, sensitive_.data_dir())) return std::nullopt;
    return name_;
}

boost::asio::awaitable<kernel::ToolResult> BashTool::execute(std::string arguments, const kernel::ToolContext& context) {
    // Copied, so the later checks do not go through `context`. The context is still a reference
    // and must live until its last use below.
    const async::CancelToken cancel = context.cancel;
    auto parsed = parse_bash_args(arguments);
    if (!parsed)
        co_return tool_output(name_ + ": invalid arguments: " + parsed.error().to_string() +
                                  ". Expected {\"command\":\"<shell command>\"}.",
                              /*is_error=*/true);
    BashArgs args = std::move(parsed).value();
    // Looked up once, so the tail check, the preview and the note agree even if the provider's
    // current store changes during the run.
    std::optional<artifacts::SessionArtifactStore> store;
    if (artifacts_) store = artifacts_->current_store();
    auto tail_lines = shell::background::check_tail_lines(args.output_tail_lines, store.has_value());
    if (!tail_lines) co_return tool_output(name_ + ": " + tail_lines.error().message(), /*is_error=*/true);

    const std::uint64_t requested = args.timeout.value_or(kDefaultBashTimeout);
    // Zero is raised to 1 and large values are cut to the maximum: with a maximum of 300, 900
    // becomes 300 and 120 stays.
    const std::uint64_t seconds = requested == 0 ? 1 : std::min(requested, kMaxBashTimeout);
    std::string note;
    // Only a value the caller gave and that was changed gets the note, so 0 and 900 do and the
    // default does not. Results from here on carry it, except a refused spawn.
    if (args.timeout && *args.timeout != seconds)
        note = "\n\n(note: `timeout` clamped to " + std::to_string(seconds) + "s — this tool allows 1–" +
               std::to_string(kMaxBashTimeout) + "s; you requested " + std::to_string(*args.timeout) + "s.)";

    shell::SpawnOptions options;
    if (!context.working_dir.empty()) options.cwd = context.working_dir;
    shell::SpawnOutcome spawned = co_await backend_->spawn(args.command, std::move(options));
    if (auto* refused = std::get_if<shell::ShellSpawnError>(&spawned)) {
        if (refused->kind == shell::ShellSpawnError::Kind::Unsupported)
            co_return tool_output(refused->message, /*is_error=*/true);
        co_return tool_output(name_ + ": " + refused->message, /*is_error=*/true);
    }
    const std::shared_ptr<shell::ShellProcess> process = std::get<std::shared_ptr<shell::ShellProcess>>(spawned);

    // The result has two layers: an error, or a value that is empty when the time limit ran out
    // before the command finished.
    auto collected = co_await async::with_cancel(
        cancel, shell::collect_output_limited(*process, std::chrono::seconds(seconds)));
    // Cancellation wins over an answer that became ready at the same moment.
    if (cancel.is_cancelled()) {
        // Awaited, so the cancelled answer is given after the kill call has completed.
        co_await process->kill();
        co_return bash_run::with_note(tool_output(name_ + ": cancelled before completion.", /*is_error=*/true), note);
    }
    if (!collected)
        co_return bash_run::with_note(
            tool_output(name_ + ": error running command: " + collected.error().message(), /*is_error=*/true), note);
    // The time limit ran out with the process possibly still running, so it is killed before the
    // answer.
    if (!*collected) {
        co_await process->kill();
        co_return bash_run::with_note(tool_output(bash_timeout_message(name_, seconds), /*is_error=*/true), note);
    }
    const shell::CollectedOutput& output = **collected;
    // A non-zero exit is not a tool error: the command ran, and its status line in the text tells
    // how it ended.
    kernel::ToolResult result = tool_output(bash_run::output_text(*backend_, output), /*is_error=*/false);
    const auto& code = output.exit.code;
    // Tests whether a number was given, not its value. The status line and the failure flag go
    // along because the preview is built from them.
    if (*tail_lines && store)
        output_artifact::apply_tail_preview(*store, result, static_cast<std::size_t>(**tail_lines),
                                            bash_run::exit_status_line(output.exit), !code || *code != 0, "");
    // Exit code 0 of a wrapped command may not tell the whole story. A process ended by a signal
    // has no code, so the comparison is false. The note comes after the preview and is not part of
    // what that shortens.
    if (name_ == "bash" && code == 0 && shell::background::is_wrapped_command(args.command))
        shell::background::append_wrapped_status_note(result.output, store.has_value());
    co_return bash_run::with_note(std::move(result), note);
}

// `pending` belongs to the caller and carries undecoded bytes from one read to the next. An empty
// answer means there is nothing to show yet. Reading "h" and C3 returns "h" and keeps C3; when A9
// follows, both bytes come out as one character.
std::optional<std::string> take_decodable_output(std::string& pending, std::string_view bytes, bool end_of_stream) {
    pending.append(bytes);
    if (pending.empty()) return std::nullopt;
    const std::string_view all = pending;
    std::size_t valid = 0;
    // Declared outside the loop because the failed decode that stops it is needed below for its
    // length.
    utf8::Decoded step{};
    while (valid < all.size() && (step = utf8::decode(all.substr(valid))).valid) valid += step.length;
    // All of it is valid UTF-8: the buffer is handed over whole and left empty for the next read.
    if (valid == all.size()) return std::exchange(pending, std::string());
    // C2 to F4 are the bytes that can start a multi-byte UTF-8 character. Any other byte here is
    // invalid however many follow, so waiting for more would not help.
    const auto lead = static_cast<unsigned char>(all[valid]);
    // A character cut short at the end waits for its remaining bytes.
    if (valid + step.length == all.size() && lead >= 0xC2 && lead <= 0xF4) {
        // Nothing precedes the unfinished character, so there is no text to return and the buffer
        // stays as it is.
        if (valid == 0) return std::nullopt;
        std::string text = pending.substr(0, valid);
        pending.erase(0, valid);
        return text;
    }
    std::size_t end = pending.size();
    // The bytes are not valid UTF-8, so they go to the shell's own decoder in whole lines. From FF
    // 61 0A 62, the part up to the line feed is decoded and 62 stays pending. A carriage return
    // counts as a line break too.
    if (!end_of_stream) {
        const auto last = pending.find_last_of("\r\n");
        // A stream that never breaks its lines (binary output) is shown in pieces: holding it all
        // would grow without end and rescan the whole buffer on every read.
        if (last == std::string::npos && pending.size() < kLongestPendingLine) return std::nullopt;
        // Without a line break `end` stays at the full size, so an overlong line is handed out
        // whole and the buffer is emptied.
        if (last != std::string::npos) end = last + 1;
    }
    std::string text = shell::bash::decode_shell_output(std::string_view(pending).substr(0, end));
    pending.erase(0, end);
    return text;
}

}  // namespace quorvel::capabilities::tools
