// The product's directory layout.
#include "config/product_dirs.hpp"

#include "config/home.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::config {

// Derives the user data directory from an environment snapshot and publishes its display text; the
// two directory names keep their defaults.
ProductDirs product_dirs() { return product_dirs(process_env()); }

ProductDirs product_dirs(const EnvSnapshot& env) {
    ProductDirs dirs;
    dirs.user_data_dir = home_dir_from(env, profile_dir(env));
    return dirs;
}

// The profile folder comes from process_env(), even for a layout built from another snapshot.
void ProductDirs::publish_display_names() const {
    i18n::set_placeholder_dirs(i18n::display_user_dir(user_data_dir, profile_dir(process_env())), project_dir_name);
}

}  // namespace quorvel::config
