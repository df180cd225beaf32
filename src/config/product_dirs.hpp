// The product's directory layout: the user data directory and the per-project directory name.
#pragma once

#include <filesystem>
#include <string>

#include "base/env.hpp"

namespace quorvel::config {

struct ProductDirs {
    std::filesystem::path user_data_dir;        // QUORVEL_HOME when set and not blank, else ~/.quorvel
    std::string project_dir_name = ".quorvel";  // inside a working directory
    std::string home_dir_name = ".quorvel";     // under the user's home directory

    // Sets the texts the message catalogues show for the user data directory ("~/..." when it
    // lies under the user's profile folder, else in full) and for the project directory.
    void publish_display_names() const;
};

// The layout of this process, from the home directory.
ProductDirs product_dirs();
// The layout `env` gives (QUORVEL_HOME, else the profile folder it names).
ProductDirs product_dirs(const EnvSnapshot& env);

}  // namespace quorvel::config
