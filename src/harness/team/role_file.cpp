// Role definition files: markdown files of a directory, in listing order.
#include "harness/team/role_file.hpp"

#include <system_error>

namespace quorvel::harness::team {

std::optional<std::filesystem::path> next_role_file(std::filesystem::directory_iterator& listing) {
    const std::filesystem::directory_iterator end;
    while (listing != end) {
        std::filesystem::path path = listing->path();
        std::error_code failed;
        listing.increment(failed);
        if (failed) listing = end;  // the rest of the listing cannot be read
        if (path.extension() == ".md") return path;
    }
    return std::nullopt;
}

}  // namespace quorvel::harness::team
