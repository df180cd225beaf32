// The service of the `opener` seam, and the desktop opener: files and URLs shown on this machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/async/task.hpp"
#include "base/env.hpp"
#include "capabilities/world/desktop.hpp"
#include "plexus/seams.hpp"

namespace quorvel::plexus {

// What is to be shown: a web address as given (trimmed), or a filesystem path.
struct OpenTarget {
    enum class Kind { Url, Path };
    Kind kind = Kind::Path;
    std::string url;
    std::filesystem::path path;

    static OpenTarget for_url(std::string url) { return {Kind::Url, std::move(url), {}}; }
    static OpenTarget for_path(std::filesystem::path path) { return {Kind::Path, {}, std::move(path)}; }
};

// Shows a file or a URL to the person, in whatever way the front end holding the seam can; the
// answer is the text the model reads, and whether it reports a failure.
class Opener {
public:
    virtual ~Opener() = default;
    // One line naming where things open.
    virtual std::string describe() const = 0;
    virtual async::Task<capabilities::world::OpenOutcome> open(OpenTarget target) const = 0;
};

}  // namespace quorvel::plexus

namespace quorvel::capabilities::world {

// This machine's desktop: xdg-open, or wslview under WSL; refuses over SSH, in CI and without a
// display, handing the path back for the person to open.
class DesktopOpener final : public plexus::Opener {
public:
    DesktopOpener() = default;
    // The environment read instead of the process's (the opener is looked up on its PATH).
    explicit DesktopOpener(EnvSnapshot env) : env_(std::move(env)) {}

    std::string describe() const override;
    async::Task<OpenOutcome> open(plexus::OpenTarget target) const override;

    // The path half of `open`; blocks only for the moment a launch takes.
    OpenOutcome open_path(const std::filesystem::path& path) const;

private:
    EnvSnapshot env() const;

    std::optional<EnvSnapshot> env_;
};

}  // namespace quorvel::capabilities::world
