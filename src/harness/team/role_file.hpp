// Finding the team's role definitions in a directory listing.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::harness::team {

// The next entry of `listing` whose extension is exactly "md" (".MD" does not count), advancing
// past it; entries that cannot be read are skipped. Once the listing is exhausted, none, then and
// on every later call.
std::optional<std::filesystem::path> next_role_file(std::filesystem::directory_iterator& listing);

}  // namespace quorvel::harness::team
