// Showing a file or a URL through xdg-open, given as an argument vector.
#include "platform/desktop_open.hpp"

#include "platform/process_tree.hpp"

namespace quorvel::platform {

Result<void> open_with_default_handler(const std::string& target, const EnvSnapshot& env) {
    const std::string context = "opening " + target;
    if (target.empty()) return Error(ErrorKind::invalid_input, "nothing to open").context(context);
    if (target.front() == '-')
        return Error(ErrorKind::invalid_input, "a target starting with '-' would be read as an option").context(context);
    SpawnSpec spec{std::string(kDesktopOpener), {target}, env, std::nullopt};
    spec.discard_output = true;
    auto started = ProcessTree::spawn(spec);
    if (!started) return std::move(started).error().context(context);
    auto exit = started->wait();
    if (!exit) return std::move(exit).error().context(context);
    if (exit->code == 0) return ok();
    const std::string how = exit->code ? "exit code " + std::to_string(*exit->code)
                                       : "signal " + std::to_string(exit->signal.value_or(0));
    return Error(ErrorKind::other, std::string(kDesktopOpener) + " failed with " + how).context(context);
}

}  // namespace quorvel::platform
