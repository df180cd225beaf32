// The product's directory layout: the user data directory and the per-project directory name.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::config {

struct ProductDirs {
    std::filesystem::path user_data_dir;        // QUORVEL_HOME, else ~/.quorvel
    std::string project_dir_name = ".quorvel";  // inside a working directory
    std::string home_dir_name = ".quorvel";     // under the user's home directory
};

// The layout of this process, from the home directory.
ProductDirs product_dirs();

}  // namespace quorvel::config
