// Routes each subcommand record to its handler; the ones not built yet say so.
#include "cli/dispatch.hpp"

#include <cstdio>
#include <variant>

#include "cli/entry.hpp"

namespace quorvel::cli {

std::string not_built_text(const Command& command) {
    return "`quorvel " + std::string(command.name()) + "` is not part of this build yet\n";
}

int dispatch_command(Command command) {
    if (const auto* completion = std::get_if<CompletionCommand>(&command.value)) {
        return print_completion_script(completion->shell) ? 0 : 1;
    }
    // sudo and ssh call this for a password; no answer is given, so they fail at once.
    if (std::holds_alternative<Askpass>(command.value)) return 1;
    std::string text = not_built_text(command);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}

}  // namespace quorvel::cli
