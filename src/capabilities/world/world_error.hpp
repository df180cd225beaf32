// The error of every filesystem-world operation: a kind callers branch on, and its message.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::capabilities::world {

enum class WorldErrorKind { NotFound, IsDirectory, NotDirectory, Refused, NotText, Io };

struct WorldError {
    WorldErrorKind kind = WorldErrorKind::Io;
    std::string message;

    // The display form is the message alone; tools add their own prefixes.
    const std::string& to_string() const { return message; }
    bool operator==(const WorldError&) const = default;
};

template <typename T>
using WorldResult = Result<T, WorldError>;

// The operating system's text for an error number, with the number: "... (os error 2)".
std::string os_error_text(int code);
WorldError os_error(int code);
// The plain display form of a path in messages.
std::string path_text(const std::filesystem::path& path);

}  // namespace quorvel::capabilities::world
