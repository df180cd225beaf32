// The everyday loads of config.toml: missing and broken files, the pricing migration, the
// lenient repairs seen through a file, the start-up texts and the configured language.
#include "config/load_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

namespace quorvel::config {
namespace {

namespace fs = std::filesystem;

// Each test has its own folder, and path_ names a file in it that does not exist until write() is
// called. Tests of a missing file rely on that.
class LoadConfig : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvel-load-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ / "config.toml";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Opening the stream empties the file first, so a test can call this repeatedly. The stream is
    // closed on return, which puts the whole text on disk before a load begins.
    void write(std::string_view text) {
        std::ofstream out(path_, std::ios::binary);
        out << text;
    }
    std::string slurp() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
    fs::path path_;
};

TEST_F(LoadConfig, MissingFile) {
    auto loaded = Config::load(path_);
    ASSERT_FALSE(loaded);
    // The outer message gives the path, while the kind of the underlying error stays visible
    // through it. A caller can therefore tell a missing file from one it cannot read.
    EXPECT_EQ(loaded.error().message(), "Failed to read config: " + path_.string());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::not_found);

    auto read = read_config_file(path_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::not_found);

    // For the migration a missing file is a success with nothing to do. The two checks differ: the
    // first looks at whether the call worked, the second at whether any pricing was removed.
    auto dropped = drop_legacy_pricing(ConfigFile(path_));
    ASSERT_TRUE(dropped) << dropped.error().to_string();
    EXPECT_FALSE(*dropped);
    EXPECT_FALSE(fs::exists(path_));

    // This load turns the failure into the built-in configuration, so its caller cannot see that
    // the file was missing.
    EXPECT_EQ(Config::load_or_default(path_), Config::defaults());
}

TEST_F(LoadConfig, AFifoOrFolderInPlaceOfTheFileFailsAtOnce) {
    // A FIFO would hold the start-up forever waiting for a writer.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until something opens it for writing, so the loader has to
    // find out what kind of file it is without such an open.
    auto fifo = Config::load(path_);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().to_string(), "Failed to read config: " + path_.string() + ": not a regular file");
    EXPECT_FALSE(read_config_file(path_));
    EXPECT_FALSE(load_strict(path_));
    fs::remove(path_);
    fs::create_directory(path_);
    // A folder is reported with the system's own reason, unlike the FIFO above.
    auto folder = Config::load(path_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().to_string(), "Failed to read config: " + path_.string() + ": Is a directory");
    // The strict load once read a folder as an empty file and gave the defaults.
    auto strict = load_strict(path_);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().to_string(), "Failed to read config: " + path_.string() + ": Is a directory");
}

TEST_F(LoadConfig, DevicesAndHugeFilesFailEveryLoadWithTheReason) {
    // /dev/zero once ended the process with std::bad_alloc; a file past the cap is no
    // configuration anyone wrote by hand.
    fs::path huge = dir_ / "huge.toml";
    {
        // The inner block closes the stream, so the last lines are on disk before the first load
        // measures the file.
        std::ofstream out(huge, std::ios::binary);
        std::string line = "# " + std::string(1022, 'x') + "\n";
        // Each line is 2 + 1022 + 1 = 1025 bytes, and the loop stops only once the total has
        // passed the cap. For the 16 MiB named in the reason that takes 16369 lines, or 16778225
        // bytes. The lines are all comments, so size alone can make the load fail.
        for (std::size_t written = 0; written <= kMaxConfigBytes; written += line.size()) out << line;
    }
    const struct {
        fs::path path;
        std::string reason;
    } cases[] = {{"/dev/zero", "not a regular file"}, {huge, "larger than 16 MiB"}};
    for (const auto& c : cases) {
        const std::string expected = "Failed to read config: " + c.path.string() + ": " + c.reason;
        auto loaded = Config::load(c.path);
        ASSERT_FALSE(loaded) << c.path;
        EXPECT_EQ(loaded.error().to_string(), expected);
        // The strict load, the read for editing and the migration must give the same text as the
        // everyday load, so the reason is not lost on any of these ways in.
        EXPECT_EQ(read_config_file(c.path).error().to_string(), expected);
        EXPECT_EQ(load_strict(c.path).error().to_string(), expected);
        EXPECT_EQ(drop_legacy_pricing(ConfigFile(c.path)).error().to_string(), expected);
    }
}

TEST_F(LoadConfig, LoadsCreateNothingAndDoNotWaitForTheLock) {
    // A load of a path in a missing folder once created the folder and a lock file.
    fs::path elsewhere = dir_ / "missing" / "config.toml";
    EXPECT_FALSE(Config::load(elsewhere));
    EXPECT_EQ(Config::load_or_default(elsewhere), Config::defaults());
    EXPECT_FALSE(fs::exists(dir_ / "missing"));

    // Another writer holds the lock: an everyday load still reads the file at once (before, it
    // waited for the lock; the guard only keeps a regression from hanging the suite).
    write("default_provider = \"x\"\n");
    auto held = ConfigFile(path_).lock();
    ASSERT_TRUE(held) << held.error().to_string();
    // The load runs on another thread so that the wait can be bounded. Sixty seconds is a limit
    // and not a delay: the wait ends as soon as the load does.
    auto load = std::async(std::launch::async, [&] { return Config::load(path_); });
    ASSERT_EQ(load.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto loaded = load.get();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->default_provider, "x");
    ASSERT_TRUE(held->unlock());
}

// The notice needs two things at once: a value that can hold a secret, which includes provider
// headers, and a read bit for the group or for others. A private key file and a public file
// without keys both stay quiet.
TEST_F(LoadConfig, AKeyFileOthersCanReadIsNoticed) {
    const struct {
        std::string text;
        fs::perms perms;
        bool noticed;
    } cases[] = {
        {"[web_search]\napi_key = \"k\"\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, true},
        {"[providers.p.headers]\nX = \"k\"\n", fs::perms::owner_read | fs::perms::others_read, true},
        {"[web_search]\napi_key = \"k\"\n", fs::perms::owner_read | fs::perms::owner_write, false},
        {"[ui]\ntheme = \"dark\"\n", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, false},
    };
    for (const auto& c : cases) {
        write(c.text);
        fs::permissions(path_, c.perms);
        auto loaded = load_with_migration(path_);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        // Only the last notice is examined, so others may come before it; the check for an empty
        // list has to run before back().
        const bool noticed = !loaded->notices.empty() &&
                             loaded->notices.back().find("chmod 600 " + path_.string()) != std::string::npos;
        EXPECT_EQ(noticed, c.noticed) << c.text;
        // The second row leaves the owner without write permission, so the next pass could not
        // open the file for writing unless the mode were put back.
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(LoadConfig, BrokenFilesFailEveryLoadButLoadOrDefault) {
    write("[ui]\ntheme = \"dark\"\nmouse = \n");
    auto loaded = Config::load(path_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "Failed to parse config: " + path_.string());
    // The position of the syntax error is in the full error text, not in the outermost message,
    // which holds only the path.
    EXPECT_NE(loaded.error().to_string().find("line 3"), std::string::npos) << loaded.error().to_string();
    auto read = read_config_file(path_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Failed to parse config: " + path_.string());
    EXPECT_EQ(load_strict(path_).error().message(), "Failed to parse config: " + path_.string());
    EXPECT_EQ(Config::load_or_default(path_), Config::defaults());

    // Not a table: fails as a whole rather than being skipped.
    write("providers = \"openai\"\n");
    // Broken entries inside "providers" are dropped one by one, but a value that is no table has
    // no entries to drop.
    ASSERT_FALSE(Config::load(path_));
    EXPECT_EQ(Config::load(path_).error().message(), "Failed to parse config: " + path_.string());
}

TEST_F(LoadConfig, TextThatIsNotUtf8) {
    write("default_provider = \"a\xff\"\n");
    auto read = read_config_file(path_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Config is not UTF-8: " + path_.string());
    // The offset counts bytes from zero: default_provider takes 16, the text " = " takes 3, and
    // the quote and the letter a take 2, which puts the bad byte at 21. root_message() gives this
    // innermost cause without the path.
    EXPECT_EQ(read.error().root_message(), "invalid utf-8 sequence of 1 bytes from index 21");

    auto loaded = load_with_migration(path_);
    ASSERT_FALSE(loaded);
    // The same bytes are described differently here: the everyday load counts them as a failed
    // read, while the read for editing has a message of its own.
    EXPECT_EQ(loaded.error().message(), "Failed to read config: " + path_.string());
}

// Provider "a" lacks a model, so it is dropped and the default moves to "b". Its raw fields stay
// available in invalid_providers, and the digest covers the text as it is on disk, dropped table
// included.
TEST_F(LoadConfig, ReadForEditingKeepsDroppedTablesAndGivesTheDigest) {
    const std::string text =
        "default_provider = \"a\"\n[providers.a]\ntype = \"openai\"\n[providers.b]\ntype = \"openai\"\nmodel = \"m\"\n";
    write(text);
    auto read = read_config_file(path_);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->digest, text_digest(text));
    EXPECT_EQ(read->config.default_provider, "b");
    ASSERT_TRUE(read->config.invalid_providers.find("a"));
    EXPECT_EQ(read->config.invalid_providers.find("a")->find("type")->text, "openai");
    // Strict loads never drop anything, so they keep no such tables.
    EXPECT_FALSE(load_strict(path_));
}

// The expected warnings are compared as a whole list, so their order and number matter as much as
// their wording.
struct RepairCase {
    const char* name;
    const char* text;
    const char* default_provider;
    std::vector<std::string> warnings;
};

TEST_F(LoadConfig, RepairsAndWarnings) {
    // In the first row "b" comes before "a" in the file, yet the warnings come in name order. The
    // survivors are "beta" and "zeta", and the smaller name becomes the default. With no survivor
    // the default keeps its old name. The last row names a provider that was not in the file at
    // all, so dropping "a" brings no warning about the default.
    const std::vector<RepairCase> cases = {
        {"dropped in name order, default moves to the smallest survivor",
         "default_provider = \"a\"\n[providers.zeta]\ntype = \"o\"\nmodel = \"m\"\n"
         "[providers.b]\ntype = \"o\"\n[providers.beta]\ntype = \"o\"\nmodel = \"m\"\n[providers.a]\nmodel = \"m\"\n",
         "beta",
         {"[providers.a] was ignored: missing field `type`", "[providers.b] was ignored: missing field `model`",
          "default_provider \"a\" was unavailable; using \"beta\""}},
        {"no survivor", "default_provider = \"a\"\n[providers.a]\ntype = \"o\"\n", "a",
         {"[providers.a] was ignored: missing field `model`",
          "default_provider \"a\" was unavailable; no valid providers remain"}},
        {"default names no provider at all", "default_provider = \"x\"\n[providers.a]\ntype = \"o\"\n", "x",
         {"[providers.a] was ignored: missing field `model`"}},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto parsed = load_with_migration(path_);
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().to_string();
        EXPECT_EQ(parsed->config.default_provider, c.default_provider) << c.name;
        EXPECT_EQ(parsed->warnings, c.warnings) << c.name;
        // Repairs are made in memory only; the file keeps the broken tables for its owner to mend.
        EXPECT_EQ(slurp(), c.text) << c.name;
    }
}

TEST_F(LoadConfig, PricingTablesAreRemovedAndNothingElseChanges) {
    // The three ways TOML can spell the table are all here: an inline table, a section of its own
    // and a dotted key. The comments, single quotes and uneven spacing around them are there to be
    // kept.
    const std::string before =
        "# my settings\n"
        "default_provider = 'x'   # keep me\n"
        "\n"
        "[providers.x]\n"
        "type = \"openai\"\n"
        "model = \"m\"\n"
        "pricing = { input = 1.5, output = 2 }\n"
        "\n"
        "[providers.y]\n"
        "type   = \"openai\"\n"
        "model = \"n\"\n"
        "\n"
        "[providers.y.pricing]\n"
        "input = 3\n"
        "\n"
        "[models.fast]\n"
        "model = \"f\"\n"
        "account = \"x\"\n"
        "pricing.input = 1\n"
        "# trailing note\n";
    // Only the pricing lines are gone, along with the blank line that set off the removed section.
    // A file written anew from the parsed configuration could not match this text.
    const std::string after =
        "# my settings\n"
        "default_provider = 'x'   # keep me\n"
        "\n"
        "[providers.x]\n"
        "type = \"openai\"\n"
        "model = \"m\"\n"
        "\n"
        "[providers.y]\n"
        "type   = \"openai\"\n"
        "model = \"n\"\n"
        "\n"
        "[models.fast]\n"
        "model = \"f\"\n"
        "account = \"x\"\n"
        "# trailing note\n";
    write(before);
    // A plain load carries out the migration, so it can rewrite the file it reads.
    auto loaded = Config::load(path_);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->default_provider, "x");
    EXPECT_EQ(slurp(), after);

    // A second run finds nothing left and reports false, so repeating the migration changes
    // nothing.
    auto again = drop_legacy_pricing(ConfigFile(path_));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// The word occurs only in a comment and in a string value here. The migration has to go by the
// keys of provider and model tables; a search of the text may at most rule files out.
TEST_F(LoadConfig, PricingElsewhereIsLeftAlone) {
    const std::string text =
        "# pricing is gone\n[ui]\nbrand_name = \"pricing\"\n[providers.p]\ntype = \"o\"\nmodel = \"m\"\n"
        "[network]\n";
    write(text);
    auto dropped = drop_legacy_pricing(ConfigFile(path_));
    ASSERT_TRUE(dropped) << dropped.error().to_string();
    EXPECT_FALSE(*dropped);
    EXPECT_EQ(slurp(), text);

    // A file that does not load is never touched by the migration.
    const std::string broken = "auto_update = 3\n[providers.p]\ntype = \"o\"\nmodel = \"m\"\npricing = { a = 1 }\n";
    // The pricing table could be removed, but auto_update has the wrong type, so the file does not
    // load. The migration then returns an error, not a false for nothing to do.
    write(broken);
    EXPECT_FALSE(drop_legacy_pricing(ConfigFile(path_)));
    EXPECT_EQ(slurp(), broken);
}

TEST(LoadConfigDefaults, BuiltInConfigurationIsAnEmptyFile) {
    auto empty = parse_config_text("", EnvSnapshot{});
    ASSERT_TRUE(empty);
    Config defaults;
    // Parsing a text that sets nothing must equal a default-constructed Config, so a default given
    // only in the parser, or only in the struct, fails here.
    EXPECT_EQ(empty->config, defaults);
    // The numbers are spelled out because the equality above would still hold if both sides
    // changed together.
    EXPECT_EQ(defaults.goal.recovery.max_attempts, 12u);
    EXPECT_EQ(defaults.goal.recovery.max_elapsed_secs, 1800u);
    EXPECT_EQ(defaults.notifications.min_duration_secs, 8u);
    EXPECT_EQ(defaults.team.max_members, 6u);
    EXPECT_EQ(defaults.loop_config.max_rounds, 100u);
    EXPECT_EQ(defaults.coding.max_rounds, 0u);
    EXPECT_EQ(defaults.tools.search.max_entries, 100000u);
    EXPECT_FALSE(defaults.lsp.enabled);
    EXPECT_EQ(defaults.lsp.diagnostics_settle_delay_ms, 150u);
    EXPECT_EQ(defaults.offline_mode, OfflineMode::off);
    EXPECT_TRUE(defaults.invalid_providers.empty());
}

// Each warning goes on an indented line of its own, and the text ends without a line break.
TEST(LoadConfigTexts, StartUpWarnings) {
    EXPECT_EQ(provider_warnings_text("/h/config.toml", {"one", "two"}),
              "Warning: Some provider sections in /h/config.toml could not be loaded:\n  - one\n  - two");
    Error error(ErrorKind::invalid_data, "bad");
    // Context is put in front of the cause and joined to it by a colon, which is how the failure
    // text below comes to read from the outside in.
    error.context("Failed to parse config: /h/config.toml");
    EXPECT_EQ(load_failure_warning("/h/config.toml", error),
              "Warning: Failed to load /h/config.toml (Failed to parse config: /h/config.toml: bad); "
              "using default configuration.");
}

TEST(LoadConfigLanguage, ConfiguredLanguageAndLaunchName) {
    EXPECT_EQ(to_i18n_language(UiLanguage::en), i18n::UiLanguage::English);
    EXPECT_EQ(to_i18n_language(UiLanguage::zh_CN), i18n::UiLanguage::Chinese);
    Config config;
    config.language = UiLanguage::zh_CN;
    EXPECT_EQ(effective_ui_language(config), i18n::UiLanguage::Chinese);
    // The name given at launch wins over the configured language: with Chinese configured, "en"
    // still gives English.
    EXPECT_EQ(effective_ui_language(config, "en"), i18n::UiLanguage::English);
}

}  // namespace
}  // namespace quorvel::config
