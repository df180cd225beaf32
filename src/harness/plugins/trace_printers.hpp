// The `trace` row's printers: the turn written to the console as the agent loop raises its
// events. The answer goes to standard output alone; the prompt echo, reasoning, tool lines and
// the summary go to standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "harness/plugins/agent_loop_events.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::trace {

enum class Stream : std::uint8_t { Out = 0, Err = 1 };

// Where the printers write. Each write is one printer's whole text, made while the stream is
// held, so two printers' texts never interleave.
class TraceConsole {
public:
    virtual ~TraceConsole() = default;
    virtual void write(Stream stream, std::string_view text, bool flush) = 0;
};

// The process's standard output and standard error.
std::shared_ptr<TraceConsole> process_console();

inline constexpr std::size_t kShownCharacters = 120;

// Arguments on one line: every line feed a space, then at most 120 characters.
std::string shorten_arguments(std::string_view arguments);
// The first line (one carriage return at its end dropped), then at most 120 characters.
std::string shorten_output(std::string_view output);

void print_prompt(TraceConsole& console, const TurnStarting& event);
void print_chunk(TraceConsole& console, const StreamChunk& event);
void print_tool_calls(TraceConsole& console, const ReplyReceived& event);
void print_tool_result(TraceConsole& console, const ToolFinished& event);
void print_summary(TraceConsole& console, const TurnEnded& event);

// The `trace` row; a null console is the process's own.
std::shared_ptr<plexus::Plugin> plugin(std::shared_ptr<TraceConsole> console = nullptr);

}  // namespace quorvel::harness::trace
