// The service of the `opener` seam, and the local opener: files and URLs shown on this desktop.
#pragma once

#include <optional>
#include <string>

#include "base/async/task.hpp"
#include "base/env.hpp"
#include "base/result.hpp"
#include "plexus/seams.hpp"

namespace quorvel::plexus {

// Shows a file or a URL to the person, in whatever way the front end holding the seam can.
class Opener {
public:
    virtual ~Opener() = default;
    // What the files are shown with, for texts that name it.
    virtual std::string display() const = 0;
    virtual async::Task<Result<void>> open(std::string target) const = 0;
};

}  // namespace quorvel::plexus

namespace quorvel::capabilities::world {

// The desktop's default handlers through xdg-open. A path is made absolute first, so no file name
// is ever taken for an option or a URL.
class LocalOpener final : public plexus::Opener {
public:
    LocalOpener() = default;
    // xdg-open is looked for on the PATH of `env` instead of the process environment's.
    explicit LocalOpener(EnvSnapshot env) : env_(std::move(env)) {}

    std::string display() const override;
    async::Task<Result<void>> open(std::string target) const override;

private:
    std::optional<EnvSnapshot> env_;
};

// "scheme:" before anything else (RFC 3986 letters, digits, '+', '-', '.'), and more than one
// letter so that a drive letter is not a scheme.
bool looks_like_url(std::string_view target);

}  // namespace quorvel::capabilities::world
