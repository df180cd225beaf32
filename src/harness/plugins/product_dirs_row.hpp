// The `product-dirs` row: where the product keeps its data, filled into the `product-dirs` seam.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/env.hpp"
#include "config/product_dirs.hpp"
#include "plexus/plugin.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::product_dirs_row {

// QUORVEL_HOME when set and not blank, else the home directory's `.quorvel`: the layout's own rule.
std::filesystem::path default_user_tree(const EnvSnapshot& env);

// The layout a configuration gives: a blank `user` or an empty name counts as absent.
config::ProductDirs layout(const plexus::ProductDirsRow& row, const EnvSnapshot& env);

// The row; it reads the process environment when it mounts unless given one.
std::shared_ptr<plexus::Plugin> plugin(std::optional<EnvSnapshot> env = std::nullopt);

}  // namespace quorvel::harness::product_dirs_row
