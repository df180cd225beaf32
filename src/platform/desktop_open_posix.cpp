// Starting a desktop program detached, and the WSL check, on Linux.
#include "platform/desktop_open.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "platform/process_tree.hpp"

namespace quorvel::platform {

// A launch checks the target, spawns the program with its output discarded, then releases the tree
// so that the program can outlive the call. The WSL check is independent of it and reads the
// kernel release afresh on each call.
Result<void> launch_detached(const std::string& program, const std::string& argument, const EnvSnapshot& env) {
    if (!argument.empty() && argument.front() == '-')
        return Error(ErrorKind::invalid_input, "a target starting with '-' would be read as an option");
    SpawnSpec spec{program, {argument}, env, std::nullopt};
    spec.discard_output = true;
    auto started = ProcessTree::spawn(spec);
    if (!started) return Error(started.error().kind(), started.error().root_message());
    started->release();
    return ok();
}

bool running_under_wsl() {
    std::ifstream in("/proc/sys/kernel/osrelease");
    // If the file cannot be opened the string stays empty and the answer is false.
    std::string release((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Lowercasing makes "Microsoft" and "microsoft" both match; the unsigned char parameter keeps
    // negative values out of tolower.
    std::transform(release.begin(), release.end(), release.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return release.find("microsoft") != std::string::npos;
}

}  // namespace quorvel::platform
