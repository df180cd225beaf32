// Names of the subcommand records.
#include "cli/command.hpp"

#include "cli/completion.hpp"

namespace quorvel::cli {

std::string_view Command::name() const { return kSubcommandNames[value.index()]; }

std::string_view shell_name(CompletionShell shell) { return kCompletionShells[static_cast<std::size_t>(shell)]; }

}  // namespace quorvel::cli
