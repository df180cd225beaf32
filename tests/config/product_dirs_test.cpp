// The product directory layout: QUORVEL_HOME against the profile folder, and the names shown for it.
#include "config/product_dirs.hpp"

#include <gtest/gtest.h>

#include "config/home.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::config {
namespace {

namespace fs = std::filesystem;

// Checks where the product keeps its data for a given environment and how that place is shown to
// the user. The first test feeds small environment maps to product_dirs and compares paths. The
// second publishes the names and reads them back by expanding UI placeholders, which goes through
// i18n state outside the object, so its fixture resets that state.
TEST(ProductDirs, QuorvelHomeWhenSetElseTheProfileFolder) {
    const struct {
        const char* what;
        EnvSnapshot::Map env;
        fs::path expected;
    } cases[] = {
        {"set", {{"HOME", "/home/ann"}, {"QUORVEL_HOME", "/srv/q"}}, "/srv/q"},
        {"unset", {{"HOME", "/home/ann"}}, "/home/ann/.quorvel"},
        {"empty", {{"HOME", "/home/ann"}, {"QUORVEL_HOME", ""}}, "/home/ann/.quorvel"},
        {"blank", {{"HOME", "/home/ann"}, {"QUORVEL_HOME", "  \t"}}, "/home/ann/.quorvel"},
        {"padded value kept as written", {{"HOME", "/home/ann"}, {"QUORVEL_HOME", " /srv/q"}}, " /srv/q"},
    };
    for (const auto& c : cases) {
        const ProductDirs dirs = product_dirs(EnvSnapshot::from_map(c.env));
        EXPECT_EQ(dirs.user_data_dir, c.expected) << c.what;
        EXPECT_EQ(dirs.project_dir_name, ".quorvel");
        EXPECT_EQ(dirs.home_dir_name, ".quorvel");
    }
}

class ProductDirsNames : public ::testing::Test {
protected:
    // The published names outlive the ProductDirs object, so without this reset a later test in
    // the same process could see them.
    void TearDown() override { i18n::set_placeholder_dirs("", ""); }
    static std::string shown(std::string_view text) {
        return i18n::expand_ui_placeholders(i18n::UiText::owned(std::string(text))).into_string();
    }
};

TEST_F(ProductDirsNames, UnderTheProfileFolderShowsATildeElseTheFullPath) {
    // The tilde case needs a path under the profile folder of the running process, so this reads
    // the real environment and not a map.
    const auto profile = profile_dir(process_env());
    ASSERT_TRUE(profile.has_value());
    ProductDirs dirs;
    dirs.user_data_dir = *profile / "cfg" / ".quorvel";
    dirs.publish_display_names();
    EXPECT_EQ(shown("{user_dir} and {project_dir}"), "~/cfg/.quorvel and .quorvel");

    dirs.user_data_dir = "/nowhere-near-home/q";
    dirs.project_dir_name = ".proj";
    dirs.publish_display_names();
    EXPECT_EQ(shown("{user_dir} and {project_dir}"), "/nowhere-near-home/q and .proj");
}

}  // namespace
}  // namespace quorvel::config
