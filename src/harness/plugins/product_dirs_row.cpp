// The `product-dirs` row: the user tree and the product's directory names, from configuration and environment.
#include "harness/plugins/product_dirs_row.hpp"

#include <utility>

#include "config/home.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "plexus/config_record.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::product_dirs_row {

// Works out where the product keeps its data and publishes the answer for other rows. The
// environment gives a complete default layout, the row's configuration replaces single fields of
// it, and the mount fills the result into the `product-dirs` seam, from which rows such as the
// permission rules take it.
std::filesystem::path default_user_tree(const EnvSnapshot& env) { return config::product_dirs(env).user_data_dir; }

// Each field is overridden on its own: a row that sets only `project_dir_name` to `.acme` keeps
// the user tree and home name from the environment, and an empty string there keeps the default
// name as well.
config::ProductDirs layout(const plexus::ProductDirsRow& row, const EnvSnapshot& env) {
    config::ProductDirs dirs = config::product_dirs(env);
    if (row.user && config::home_override_is_set(*row.user)) dirs.user_data_dir = *row.user;
    if (row.project_dir_name && !row.project_dir_name->empty()) dirs.project_dir_name = *row.project_dir_name;
    if (row.home_dir_name && !row.home_dir_name->empty()) dirs.home_dir_name = *row.home_dir_name;
    return dirs;
}

namespace detail {

// Takes its arguments by value: the operation may run after the caller's copies are gone.
plexus::Async<Result<void>> mount_product_dirs(plexus::Context ctx, plexus::RowConfig config,
                                               std::optional<EnvSnapshot> env) {
    auto row = plexus::row_config::read_for_mount<plexus::ProductDirsRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // Without a supplied snapshot the process environment is read here, at mount, not when the
    // plugin is created.
    auto dirs = std::make_shared<config::ProductDirs>(layout(*row, env ? *env : process_env()));
    auto filled = plexus::service::fill<seams::ProductDirsSeam>(ctx, std::move(dirs));
    if (!filled) co_return std::move(filled).error();
    co_return ok();
}

}  // namespace detail

std::shared_ptr<plexus::Plugin> plugin(std::optional<EnvSnapshot> env) {
    return policy::make_row(
        {"product-dirs", "where the product keeps its data: the user tree and the per-project dir", {}, {},
         {"product-dirs"}},
        [env = std::move(env)](plexus::Context ctx, const plexus::RowConfig& config) {
            // The captured snapshot is copied into each mount, so the plugin keeps its own for a
            // later one.
            return detail::mount_product_dirs(std::move(ctx), config, env);
        });
}

}  // namespace quorvel::harness::product_dirs_row
