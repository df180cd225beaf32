// The product's directory layout.
#include "config/product_dirs.hpp"

#include "config/home.hpp"

namespace quorvel::config {

ProductDirs product_dirs() {
    ProductDirs dirs;
    dirs.user_data_dir = home_dir();
    return dirs;
}

}  // namespace quorvel::config
