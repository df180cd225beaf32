// Removing named entries leaves every other byte of the document as it was.
#include "config/remove_entry.hpp"

#include <gtest/gtest.h>

namespace quorvel::config {
namespace {

toml::Document doc(std::string text) {
    auto d = toml::Document::parse(std::move(text));
    EXPECT_TRUE(d) << (d ? "" : d.error().display());
    return d ? std::move(d).value() : toml::Document{};
}

constexpr std::string_view kHead = "# my config\ndefault_model = \"local\"  # keep\n\n";
constexpr std::string_view kGpt = "# the cloud one\n[models.gpt]\naccount = \"oa\"\nmodel = \"gpt-5\"\n\n"
                                  "[models.gpt.extra]\nx = 1\n\n";
constexpr std::string_view kLocal = "# runs offline\n[models.local]\naccount = \"ol\"   # odd spacing\nmodel = \"q\"\n";

TEST(RemoveEntry, RemovesOnlyTheNamedTable) {
    toml::Document d = doc(std::string(kHead) + std::string(kGpt) + std::string(kLocal));
    remove_model_entry(d, "gpt");
    EXPECT_EQ(d.text(), std::string(kHead) + std::string(kLocal));
    EXPECT_EQ(d.root().find("models")->find("gpt"), nullptr);
    ASSERT_NE(d.root().find("models")->find("local"), nullptr);
}

TEST(RemoveEntry, LeavesDocumentUnchanged) {
    const std::string full = std::string(kHead) + std::string(kGpt) + std::string(kLocal);
    struct Case { std::string text; std::string_view table, entry; };
    const Case cases[] = {
        {full, "models", "nope"},
        {full, "models", "GPT"},
        {full, "Models", "gpt"},
        {std::string(kHead), "models", "gpt"},
        {"models = { gpt = { account = \"a\", model = \"m\" } }\n", "models", "gpt"},
        {"models = 3\n", "models", "gpt"},
        {"[[models]]\ngpt = 1\n", "models", "gpt"},
        {full, "providers", "gpt"},
    };
    for (const auto& c : cases) {
        toml::Document d = doc(c.text);
        remove_table_entry(d, c.table, c.entry);
        EXPECT_EQ(d.text(), c.text) << c.table << "." << c.entry;
    }
}

TEST(RemoveEntry, ProvidersAndAccounts) {
    const std::string text =
        "[providers.a]\ntype = \"openai\"\nmodel = \"m\"\n\n"
        "[provider_accounts.a]\nprovider = \"deepseek\"\n\n"
        "[providers.b]\ntype = \"openai\"\nmodel = \"m\"\n";
    toml::Document d = doc(text);
    remove_provider_entry(d, "a");
    EXPECT_EQ(d.text(),
              "[provider_accounts.a]\nprovider = \"deepseek\"\n\n"
              "[providers.b]\ntype = \"openai\"\nmodel = \"m\"\n");
    remove_table_entry(d, "provider_accounts", "a");
    EXPECT_EQ(d.text(), "[providers.b]\ntype = \"openai\"\nmodel = \"m\"\n");
}

}  // namespace
TEST(RemoveEntry, TheLastTableLeavesTheClosingCommentsOfTheFile) {
    const std::string notes = "# Notes for this machine:\n#   keep the local model first\n";
    const struct {
        std::string text, expected;
    } cases[] = {
        {std::string(kHead) + std::string(kLocal) + "\n" + std::string(kGpt) + notes,
         std::string(kHead) + std::string(kLocal) + "\n" + notes},
        {std::string(kGpt) + "   # indented\n\n" + notes, "   # indented\n\n" + notes},
        // Without closing comments the table goes with the empty lines before it, as before.
        {std::string(kLocal) + "\n" + std::string(kGpt), std::string(kLocal)},
    };
    for (const auto& c : cases) {
        toml::Document d = doc(c.text);
        remove_model_entry(d, "gpt");
        EXPECT_EQ(d.text(), c.expected) << c.text;
    }
}

}  // namespace quorvel::config
