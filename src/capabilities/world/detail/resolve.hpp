// Path arithmetic of the local world: component-wise prefixes, resolution through the nearest
// existing ancestor, and the stat with its broken-link report. Blocking calls.
#pragma once

#include <filesystem>
#include <optional>

#include "capabilities/world/world.hpp"

namespace quorvel::capabilities::world::detail {

// `path` starts with `prefix` component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// realpath(3); nullopt with errno set on failure.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path);

// The canonical form of the nearest existing ancestor with the missing components appended.
WorldResult<std::filesystem::path> resolve_nearest(const std::filesystem::path& path);

WorldResult<PathStat> stat_resolved(const std::filesystem::path& resolved);

}  // namespace quorvel::capabilities::world::detail
