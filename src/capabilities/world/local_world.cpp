// Resolving paths against the local filesystem.
#include "capabilities/world/local_world.hpp"

#include <cerrno>
#include <system_error>

#include "base/async/runtime.hpp"

namespace quorvel::capabilities::world {

namespace {

Result<std::filesystem::path> canonical_of(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (!ec) return resolved;
    ErrorKind kind = ErrorKind::other;
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) kind = ErrorKind::not_found;
    else if (ec == std::errc::permission_denied) kind = ErrorKind::permission_denied;
    return Error(kind, "resolving " + path.string() + ": " + ec.message());
}

}  // namespace

LocalWorld::LocalWorld(std::filesystem::path root) : root_(std::move(root)) {}

async::Task<Result<std::filesystem::path>> LocalWorld::canonicalize(std::filesystem::path path) const {
    std::filesystem::path full = path.is_absolute() ? std::move(path) : root_ / path;
    auto job = [full] { return canonical_of(full); };
    co_return co_await async::spawn_blocking(std::move(job));
}

}  // namespace quorvel::capabilities::world
