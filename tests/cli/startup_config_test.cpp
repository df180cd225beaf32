// The start-up configuration load: defaults for a missing or broken file, and the warnings.
#include "cli/startup_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;

// Writes a configuration file into a private temporary folder, loads it with load_startup_config
// and compares both the resulting settings and the full warnings text. A load gives usable
// settings in each case here: problems end up in the warnings while the defaults, or the sections
// that did load, are used. Tests call put first to set the content and the permissions, then load
// path_.
class StartupConfigLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvel-startup-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ / "config.toml";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void put(std::string_view text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the permissions change. An existing file is truncated, which lets a test call put
        // again.
        std::ofstream(path_, std::ios::binary) << text;
        fs::permissions(path_, perms);
    }
    fs::path dir_;
    fs::path path_;
};

TEST_F(StartupConfigLoad, AMissingOrBrokenFileGivesTheDefaults) {
    // No file has been written yet. Absence is normal at a first start and gives no warning,
    // unlike the two failures below.
    StartupConfig missing = load_startup_config(path_);
    EXPECT_EQ(missing.config, config::Config::defaults());
    EXPECT_EQ(missing.warnings, "");

    // The table header lacks its closing bracket, so the whole file fails to parse and none of it
    // is used.
    put("[ui\ntheme = 1\n");
    StartupConfig broken = load_startup_config(path_);
    EXPECT_EQ(broken.config, config::Config::defaults());
    EXPECT_TRUE(broken.warnings.starts_with("Warning: Failed to load " + path_.string() + " (")) << broken.warnings;
    EXPECT_TRUE(broken.warnings.ends_with("); using default configuration.\n")) << broken.warnings;

    // A file that is there but cannot be read is not taken for a missing one.
    fs::remove(path_);
    // The link's target is its own name, so opening it fails with a loop error, for root as well.
    // A check that merely asked whether the file exists could mistake this for a missing one.
    fs::create_symlink(path_.filename(), path_);
    StartupConfig looping = load_startup_config(path_);
    EXPECT_EQ(looping.config, config::Config::defaults());
    EXPECT_TRUE(looping.warnings.starts_with("Warning: Failed to load " + path_.string() + " (")) << looping.warnings;
}

TEST_F(StartupConfigLoad, WarnsOfLeftOutProvidersMisspeltKeysAndAKeyFileOthersCanRead) {
    // One file carries three independent problems: the key "them", a provider without a model, and
    // an API key in a file with mode 0644 (owner read and write, group and others read).
    put("[ui]\nthem = \"dark\"\n"
        "[providers.good]\ntype = \"openai\"\nmodel = \"m\"\napi_key = \"sk-1\"\n"
        "[providers.bad]\ntype = \"openai\"\n",
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    StartupConfig s = load_startup_config(path_);
    // A bad provider section is left out by itself; the good one beside it still loads.
    EXPECT_EQ(s.config.providers.count("good"), 1u);
    EXPECT_EQ(s.config.providers.count("bad"), 0u);
    const std::string p = path_.string();
    // Comparing the whole text also fixes the order: providers, then unknown keys, then
    // permissions.
    EXPECT_EQ(s.warnings,
              "Warning: Some provider sections in " + p + " could not be loaded:\n"
              "  - [providers.bad] was ignored: missing field `model`\n"
              "Warning: " + p + ": unknown key `ui.them` was ignored; did you mean `theme`?\n"
              "Warning: " + p + ": the file holds API keys or credential headers and other users can read it "
              "(mode 0644); `chmod 600 " + p + "` makes it private\n");
    // A clean file says nothing.
    put("[ui]\ntheme = \"dark\"\n");
    // put went back to its default mode 0600, and the file no longer holds a key or an unknown
    // name.
    EXPECT_EQ(load_startup_config(path_).warnings, "");
}

}  // namespace
}  // namespace quorvel::cli
