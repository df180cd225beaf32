// The seed configuration: which seeds are taken, the copy that never replaces a file, the requirement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/seed_config.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::cli {
namespace {

// Runs the seed step against scratch folders and checks three results of each call: the returned
// success or error, the notes text, and what is on disk afterwards. seed_config_source picks the
// seed path, and apply_seed_config then checks that seed, copies it and tests the requirement. A
// refused or uncopyable seed is a warning in the notes; the call fails when a required
// configuration is still absent. This text has odd spacing, a comment and a blank line, so a copy
// that had been parsed and written out again would differ from it.
const std::string kValidSeed =
    "# managed deploy\n"
    "default_provider   =   \"local\"   # odd spacing kept\n\n"
    "[providers.local]\n"
    "type = \"openai\"\n"
    "model = \"m1\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\n";

// Binary mode keeps line endings as stored, so the comparison is byte for byte. A file that cannot
// be opened gives an empty string, which then fails the comparison with the seed text.
std::string slurp_seed_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The option beats the variable even when both are set. A variable set to the empty string counts
// as unset, so the result is no seed at all rather than an empty path.
TEST(SeedConfigSource, OptionWinsThenANonEmptyVariable) {
    const auto env = EnvSnapshot::from_map({{"QUORVEL_SEED_CONFIG", "/env/seed.toml"}});
    const auto empty = EnvSnapshot::from_map({{"QUORVEL_SEED_CONFIG", ""}});
    EXPECT_EQ(seed_config_source(std::filesystem::path("/opt/seed.toml"), env), std::filesystem::path("/opt/seed.toml"));
    EXPECT_EQ(seed_config_source(std::nullopt, env), std::filesystem::path("/env/seed.toml"));
    EXPECT_EQ(seed_config_source(std::nullopt, empty), std::nullopt);
    EXPECT_EQ(seed_config_source(std::nullopt, EnvSnapshot::from_map({})), std::nullopt);
}

TEST(SeedConfig, RefusedSeedsWarnAndLeaveNoFile) {
    struct Case {
        std::string seed;
        std::string reason;  // after "Warning: --seed-config ignored (not a valid config): "
    };
    // The first two rows share one reason: an absent default_provider and an empty one are treated
    // alike. The third names a provider, but its table is [providers.local], so "gone" matches
    // nothing.
    const Case cases[] = {
        {"[providers.local]\ntype = \"openai\"\nmodel = \"m\"\n", "seed config has no default_provider set"},
        {"default_provider = \"\"\n", "seed config has no default_provider set"},
        {"default_provider = \"gone\"\n[providers.local]\ntype = \"openai\"\nmodel = \"m\"\n",
         "seed config default_provider \"gone\" does not match any [providers.*] entry"},
    };
    for (const Case& c : cases) {
        // A fresh tree for each row keeps a file left by one refusal from hiding the result of the
        // next.
        quorvel::testing::ScratchTree tree;
        const auto seed = tree.file("seed.toml", c.seed);
        const auto config = tree.path() / "home" / "config.toml";
        std::string notes;
        // The call succeeds although the seed is refused, because nothing is required here; the
        // refusal shows up in the notes alone.
        ASSERT_TRUE(apply_seed_config(config, /*required=*/false, seed, notes));
        EXPECT_EQ(notes, "Warning: --seed-config ignored (not a valid config): " + c.reason + "\n");
        EXPECT_FALSE(std::filesystem::exists(config));
    }
    quorvel::testing::ScratchTree tree;
    // A seed that does not parse is reported with the seed's own path, not the path of the
    // configuration it would have become.
    const auto broken = tree.file("broken.toml", "default_provider = \n");
    std::string notes;
    ASSERT_TRUE(apply_seed_config(tree.path() / "config.toml", false, broken, notes));
    EXPECT_EQ(notes, "Warning: --seed-config ignored (not a valid config): Failed to parse config: " + broken.string() + "\n");
}

TEST(SeedConfig, AValidSeedIsCopiedByteForBytePrivatelyOnce) {
    quorvel::testing::ScratchTree tree;
    const auto seed = tree.file("seed.toml", kValidSeed);
    // Neither "home" nor "nested" exists yet, so the copy has to create both levels before it can
    // write the file.
    const auto config = tree.path() / "home" / "nested" / "config.toml";
    std::string notes;
    ASSERT_TRUE(apply_seed_config(config, /*required=*/true, seed, notes));
    EXPECT_EQ(notes, "[seed] initialized " + config.string() + " from " + seed.string() + "\n");
    EXPECT_EQ(slurp_seed_file(config), kValidSeed);
    struct stat info {};
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    // The mask drops the file type bits. Exact equality means owner read and write with nothing
    // for group or others, which matters because a configuration can hold API keys.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    // One entry in the folder is the configuration itself; a leftover working file would make it
    // two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config.parent_path()), {}), 1) << "no temporary left";

    // Once there, the file is the person's: a changed seed is neither read nor copied.
    std::ofstream(seed, std::ios::trunc) << "not toml at all [";
    // Emptied so that the next check speaks for the second call alone.
    notes.clear();
    // The requirement is met by the file from the first call, so the unparsable seed gives neither
    // an error nor a warning.
    ASSERT_TRUE(apply_seed_config(config, true, seed, notes));
    EXPECT_EQ(notes, "");
    EXPECT_EQ(slurp_seed_file(config), kValidSeed);
}

TEST(SeedConfig, AnEntryThatAppearsAtThePathIsNeverReplaced) {
    // A dangling link looks like no configuration to a metadata check, yet the path is taken.
    quorvel::testing::ScratchTree tree;
    const auto seed = tree.file("seed.toml", kValidSeed);
    // The link points to a file that does not exist, so exists() on it is false while the name
    // itself is in use.
    const auto config = tree.link("config.toml", tree.path() / "elsewhere.toml");
    std::string notes;
    ASSERT_TRUE(apply_seed_config(config, false, seed, notes));
    EXPECT_EQ(notes, "");
    EXPECT_TRUE(std::filesystem::is_symlink(config));
    // Writing through the link would have created its target, so the target must still be absent.
    EXPECT_FALSE(std::filesystem::exists(tree.path() / "elsewhere.toml"));
    // The two entries are seed.toml and the link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.path()), {}), 2) << "no temporary left";
}

TEST(SeedConfig, ARequiredConfigurationMustExistAfterTheSeedStep) {
    quorvel::testing::ScratchTree tree;
    const auto config = tree.path() / "config.toml";
    std::string notes;
    // With no seed to copy and no file in place, the requirement fails and the error names the
    // path that was looked for.
    auto missing = apply_seed_config(config, /*required=*/true, std::nullopt, notes);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "config file not found: " + config.string());

    // The seed names provider "x" without a table for it, so it is refused. The warning does not
    // stand in for the file: the requirement still fails, with the same error as without a seed.
    const auto bad_seed = tree.file("seed.toml", "default_provider = \"x\"\n");
    missing = apply_seed_config(config, true, bad_seed, notes);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "config file not found: " + config.string());

    // The same empty folder is fine once the configuration is optional.
    EXPECT_TRUE(apply_seed_config(config, /*required=*/false, std::nullopt, notes));
}

TEST(SeedConfig, AnUncopyableSeedWarnsWithTheSystemText) {
    quorvel::testing::ScratchTree tree;
    const auto seed = tree.file("seed.toml", kValidSeed);
    // A regular file where a parent folder is needed makes the copy fail for every user, root
    // included, which permission bits would not do.
    const auto blocker = tree.file("blocker", "a file, not a folder");
    std::string notes;
    ASSERT_TRUE(apply_seed_config(blocker / "config.toml", false, seed, notes));
    // The system's wording varies, so just the fixed opening and the path at fault are checked.
    EXPECT_TRUE(notes.starts_with("Warning: --seed-config could not be applied: ")) << notes;
    EXPECT_NE(notes.find(blocker.string()), std::string::npos) << notes;
    EXPECT_FALSE(std::filesystem::is_directory(blocker));
}

}  // namespace
}  // namespace quorvel::cli
