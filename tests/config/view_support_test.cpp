// The views' support operations: instruction files, labels, group names and section lookups.
#include "config/view_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "config/home.hpp"

namespace quorvel::config {
namespace {

namespace fs = std::filesystem;

TEST(ViewSupport, InstructionFiles) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quorvel-views-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::ofstream(dir / "blank.md") << "\n  \n\t\n";
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape. The lone FF byte makes the file invalid UTF-8.
    std::ofstream(dir / "binary.md") << "a\xFF" "b";
    std::ofstream(dir / "rules.md") << "# Rules\n";
    {
        // The 1,048,576th byte falls inside a three-byte character.
        std::ofstream big(dir / "big.md", std::ios::binary);
        // With 1,048,575 letters first, a cut at 1,048,576 bytes would keep just the first byte of
        // the next character.
        big << std::string(1048575, 'a');
        for (int i = 0; i < 300000; ++i) big << "\xE2\x82\xAC";
    }
    // Blank, non-UTF-8 and missing files, and a directory, all give no value. The caller cannot
    // tell these cases apart from the result.
    for (const char* name : {"blank.md", "binary.md", "missing.md", "."}) {
        EXPECT_EQ(load_instruction_file(dir / name, 1), std::nullopt) << name;
    }
    auto rules = load_instruction_file(dir / "rules.md", 2);
    ASSERT_TRUE(rules);
    EXPECT_EQ(*rules, (InstructionFile{dir / "rules.md", "# Rules\n", 2}));
    // With a loaded file, the entry takes the file's own path and the other.md argument is unused.
    // Without one, that argument becomes the path and the loaded flag is false.
    EXPECT_EQ(instruction_file_entry(rules, 2, dir / "other.md"), (InstructionFileEntry{dir / "rules.md", true, 2}));
    EXPECT_EQ(instruction_file_entry(std::nullopt, 0, dir / "other.md"), (InstructionFileEntry{dir / "other.md", false, 0}));

    auto big = load_instruction_file(dir / "big.md", 0);
    ASSERT_TRUE(big);
    // The broken character is dropped whole, so the text ends at the last letter and is one byte
    // shorter than the limit. The notice is added after the cut and does not count toward it.
    EXPECT_EQ(big->text, std::string(1048575, 'a') + "\n\n[Truncated — file exceeds 1MB]");
    fs::remove_all(dir);
}

// The label is the trimmed display name if it is not blank, then the known label for the account's
// name, then the name itself. The name decides, not the provider: team belongs to openai but stays
// "team", while openrouter gets its label without being configured.
TEST(ViewSupport, AccountLabels) {
    Config config;
    config.provider_accounts["deepseek"].provider = "deepseek";
    config.provider_accounts["deepseek"].display_name = "   ";
    config.provider_accounts["work"].provider = "openai";
    config.provider_accounts["work"].display_name = "  Work  ";
    config.provider_accounts["team"].provider = "openai";
    config.provider_accounts["team"].display_name = " ";
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"deepseek", "DeepSeek"}, {"work", "Work"}, {"team", "team"}, {"openrouter", "OpenRouter"}, {"mine", "mine"}};
    for (const auto& [name, label] : cases) EXPECT_EQ(account_label(config, name), label) << name;
}

TEST(ViewSupport, LabelsGroupsAndSections) {
    const settings::SettingSpec* spec = settings::find_setting("tools.search.timeout_secs");
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(setting_label(*spec, i18n::UiLanguage::English), spec->label_en);
    EXPECT_EQ(setting_label(*spec, i18n::UiLanguage::Chinese), spec->label_zh);
    EXPECT_EQ(setting_group_name(3), "CapabilityReprepare");
    EXPECT_EQ(setting_group_name(0), "ImmediateUi");
    // A number outside the known groups gives an empty name and no failure.
    EXPECT_EQ(setting_group_name(5), "");

    auto doc = toml::Document::parse("inline = { a = 1 }\n[models.m]\nx = 1\n");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(section_has_entry(*doc, "models", "m"));
    EXPECT_FALSE(section_has_entry(*doc, "models", "n"));
    // The key a does exist in the document, but an inline table is not searched for entries. Only
    // the [models.m] form counts here.
    EXPECT_FALSE(section_has_entry(*doc, "inline", "a"));
    EXPECT_FALSE(section_has_entry(*doc, "providers", "m"));
    EXPECT_EQ(schedules_dir(), home_dir() / "schedules");
}

}  // namespace
}  // namespace quorvel::config
