// The trace printers and the row that subscribes them.
#include "harness/plugins/trace_printers.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "kernel/stop_reason.hpp"
#include "plexus/config_record.hpp"
#include "plexus/event.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::trace {

namespace trace_detail {

// Turns agent-loop events into console text. plugin() settles on a console, the mount subscribes a
// callback for each kind of event the row's flags allow, and each callback passes its event to a
// printer that builds its whole text and makes at most one write. That single write matters,
// because the console locks per write: a line sent in two parts could be split by another thread.
// Tool names, arguments, outputs and failure messages go through escape_controls before the
// printers' own colour codes are put around them.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";

// Closes with a reset each time, so the style cannot leak into what is printed next, even when a
// stream stops midway.
std::string dim(std::string_view text) {
    std::string out(kDim);
    out += text;
    out += kReset;
    return out;
}

// Each stream has its own mutex, so a slow write to one does not hold up the other. The locks
// order only writes made through this object, and they promise no order between the two streams.
class ProcessConsole final : public TraceConsole {
public:
    void write(Stream stream, std::string_view text, bool flush) override {
        FILE* file = stream == Stream::Out ? stdout : stderr;
        std::lock_guard lock(stream == Stream::Out ? out_ : err_);
        // A closed or broken console loses the text; nothing relies on what a printer returns.
        (void)std::fwrite(text.data(), 1, text.size(), file);
        if (flush) (void)std::fflush(file);
    }

private:
    std::mutex out_;
    std::mutex err_;
};

}  // namespace trace_detail

// One shared instance for the process: a second object would bring its own mutexes, and writes
// through the two would no longer exclude each other. The language makes the first call's
// initialisation thread-safe.
std::shared_ptr<TraceConsole> process_console() {
    static const std::shared_ptr<TraceConsole> console = std::make_shared<trace_detail::ProcessConsole>();
    return console;
}

// Swaps one character for one, so the limit counts the same characters as in the input.
std::string shorten_arguments(std::string_view arguments) {
    std::string one_line(arguments);
    for (char& c : one_line)
        if (c == '\n') c = ' ';
    return std::string(utf8::truncate_scalars(one_line, kShownCharacters));
}

// "ok\r\nmore" becomes "ok". Without a line feed `find` gives npos and `substr` keeps the whole
// text; empty output gives an empty line.
std::string shorten_output(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(utf8::truncate_scalars(line, kShownCharacters));
}

void print_prompt(TraceConsole& console, const TurnStarting& event) {
    console.write(Stream::Err, trace_detail::dim("› " + event.prompt) + "\n", /*flush=*/true);
}

void print_chunk(TraceConsole& console, const StreamChunk& event) {
    if (event.reasoning) {
        console.write(Stream::Err, trace_detail::dim(event.text), /*flush=*/true);
        return;
    }
    // Answer text goes out undecorated and without an added newline, so successive pieces join
    // into the text the model wrote.
    console.write(Stream::Out, event.text, /*flush=*/true);
}

// Lines for all the calls of a reply are gathered into one write, so they stay together. A reply
// without calls prints nothing.
void print_tool_calls(TraceConsole& console, const ReplyReceived& event) {
    if (event.tool_calls.empty()) return;
    std::string text;
    for (const kernel::ToolCall& call : event.tool_calls) {
        text += trace_detail::kCyan;
        // Tool names, arguments and outputs come from the model and from what tools read (files,
        // pages): their control sequences must not reach the user's terminal as commands.
        text += "⚒ " + escape_controls(call.name);
        text += trace_detail::kReset;
        // Shortened first and escaped second: the limit counts original characters, and the cut
        // cannot land inside an escape sequence's printed form. The printed line may thus be
        // longer than the limit.
        text += " " + escape_controls(shorten_arguments(call.arguments)) + "\n";
    }
    console.write(Stream::Err, text, /*flush=*/true);
}

void print_tool_result(TraceConsole& console, const ToolFinished& event) {
    const std::string mark = event.result.is_error ? "✗" : "✓";
    console.write(Stream::Err, "  " + mark + " " + escape_controls(shorten_output(event.result.output)) + "\n", /*flush=*/true);
}

void print_summary(TraceConsole& console, const TurnEnded& event) {
    const TurnOutcome& outcome = event.outcome;
    std::string line = "— " + std::string(kernel::stop_reason_name(outcome.stop)) + " after " +
                       std::to_string(outcome.rounds) + " round(s), " + std::to_string(outcome.tool_calls) +
                       " tool call(s)";
    // Failure messages can quote a server's reply.
    if (outcome.message) line += ": " + escape_controls(*outcome.message);
    // The leading newline ends the streamed answer's last line, since print_chunk adds none.
    console.write(Stream::Err, "\n" + trace_detail::dim(line) + "\n", /*flush=*/true);
}

namespace trace_detail {

// The prompt echo is subscribed whatever the flags say. Each callback holds its own shared
// pointer, so the console lives as long as any subscription does.
plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config,
                                  std::shared_ptr<TraceConsole> console) {
    auto row = plexus::row_config::read_for_mount<plexus::TraceRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    plexus::event::on<TurnStarting>(ctx, [console](const TurnStarting& e) { print_prompt(*console, e); });
    // This one flag covers both reasoning and answer text, as both arrive as StreamChunk.
    if (row->stream) plexus::event::on<StreamChunk>(ctx, [console](const StreamChunk& e) { print_chunk(*console, e); });
    if (row->tools) {
        plexus::event::on<ReplyReceived>(ctx, [console](const ReplyReceived& e) { print_tool_calls(*console, e); });
        plexus::event::on<ToolFinished>(ctx, [console](const ToolFinished& e) { print_tool_result(*console, e); });
    }
    if (row->summary) plexus::event::on<TurnEnded>(ctx, [console](const TurnEnded& e) { print_summary(*console, e); });
    co_return ok();
}

}  // namespace trace_detail

std::shared_ptr<plexus::Plugin> plugin(std::shared_ptr<TraceConsole> console) {
    if (!console) console = process_console();
    return policy::make_row({"trace", "print the turn as it happens, by listening to the loop's events", {}, {}, {}},
                            [console](plexus::Context ctx, const plexus::RowConfig& config) {
                                return trace_detail::mount(std::move(ctx), config, console);
                            });
}

}  // namespace quorvel::harness::trace
