// Mode models: binding checks, [modes] edits that never leave a bad binding, choices.
#include "config/mode_models.hpp"

#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "config/home.hpp"

namespace quorvel::config::mode_models {
namespace {

// Checks the pairing of a mode, plan or build, with a model and a reasoning effort.
// resolve_binding judges a pair, and set_mode_models edits a TOML document only if the result is
// acceptable; both give back an error text, or nothing on success. The check and set helpers add
// an empty environment and one shared set of gateway settings, so variables of the machine running
// the tests play no part. Edited documents are read again with read_ok to see what a load would
// make of them.
const GatewaySettings& no_gateway() {
    static const GatewaySettings settings = GatewaySettings::from_env(EnvSnapshot{});
    return settings;
}

// lowhigh offers two efforts; effortonly has an effort but no list (resolution offers all five);
// plain offers none.
constexpr std::string_view kModels = R"toml([provider_accounts.ds]
provider = "deepseek"
api_key = "sk-secret-value"

[models.lowhigh]
account = "ds"
model = "m-lowhigh"
reasoning_effort_levels = ["low", "high"]

[models.effortonly]
account = "ds"
model = "m-effort"
reasoning_effort = "high"

[models.plain]
account = "ds"
model = "m-plain"
)toml";

std::optional<std::string> check(const Config& c, std::optional<std::string> model, std::optional<std::string> effort) {
    return resolve_binding(c, ModeModelBinding{std::move(model), std::move(effort)}, EnvSnapshot{}, no_gateway());
}

// Appends the given tables to kModels. ASSERT_TRUE cannot be used in a function that returns a
// value, so a parse failure is recorded with EXPECT_TRUE and an empty document is returned.
toml::Document doc_with(std::string_view modes) {
    auto d = toml::Document::parse(std::string(kModels) + std::string(modes));
    EXPECT_TRUE(d);
    return d ? std::move(d).value() : toml::Document();
}

std::optional<std::string> set(toml::Document& doc, std::string_view key, std::optional<std::string> value) {
    return set_mode_models(doc, key, value, EnvSnapshot{}, no_gateway());
}

TEST(ModeModels, EffortsAvailable) {
    using Levels = std::optional<std::vector<std::string>>;
    // Padding and case are ignored when looking for a known effort, and a list counts if it names
    // one: Low does, turbo does not.
    EXPECT_TRUE(reasoning_effort_available(std::string("  XHigh "), std::nullopt));
    EXPECT_FALSE(reasoning_effort_available(std::string("auto"), std::nullopt));
    EXPECT_TRUE(reasoning_effort_available(std::nullopt, Levels({"Low"})));
    EXPECT_FALSE(reasoning_effort_available(std::nullopt, Levels({"turbo"})));
    EXPECT_FALSE(reasoning_effort_available(std::nullopt, std::nullopt));
}

TEST(ModeModels, ResolveBinding) {
    Config c = read_ok(kModels);
    struct Case {
        std::optional<std::string> model, effort;
        std::optional<std::string> error;
    };
    // Without a model there is nothing to check an effort against, so even max passes. A blank
    // model is an error, unlike an absent one. Effort words must match exactly here, so High and a
    // padded high are unknown, although reasoning_effort_available accepts such spellings. The
    // word default still needs a model that offers efforts: lowhigh takes it and plain does not.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "default", std::nullopt},
        {std::nullopt, "max", std::nullopt},
        {" ", std::nullopt, "Mode model selection cannot be empty"},
        {"", "high", "Mode model selection cannot be empty"},
        {"missing", std::nullopt, "model `missing` not found"},
        {"lowhigh", "High", "Unknown reasoning effort: High"},
        {"lowhigh", " high", "Unknown reasoning effort:  high"},
        {"lowhigh", "high", std::nullopt},
        {"lowhigh", "max", "Model lowhigh does not support reasoning effort max"},
        {"lowhigh", "default", std::nullopt},
        // An effort without a list: every effort resolution offers is accepted.
        {"effortonly", "xhigh", std::nullopt},
        {"effortonly", "low", std::nullopt},
        {"plain", "default", "Model plain does not support reasoning effort default"},
        {"plain", "low", "Model plain does not support reasoning effort low"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(check(c, k.model, k.effort), k.error) << k.model.value_or("<none>") << " / " << k.effort.value_or("<none>");
    }
}

TEST(ModeModels, SetModeModelsRefusalsLeaveTheDocumentAlone) {
    struct Case {
        std::string_view modes, key;
        std::optional<std::string> value;
        std::string error;
    };
    // The first four rows fail on the key, whatever the value. The others have a valid key but
    // would leave a bad pair. In the last row the new effort is fine and the blank model already
    // in the document is the fault.
    const Case cases[] = {
        {"", "modes.review.model", "lowhigh", "Unknown mode setting: modes.review.model"},
        {"", "modes.plan.effort", "low", "Unknown mode setting: modes.plan.effort"},
        {"", "modes.plan", "low", "Unknown mode setting: modes.plan"},
        {"", "modes.plan.model.x", "low", "Unknown mode setting: modes.plan.model.x"},
        {"", "modes.build.reasoning_effort", "High", "Unknown reasoning effort: High"},
        {"\n[modes.plan]\nmodel = \"lowhigh\"\n", "modes.plan.reasoning_effort", "max",
         "Model lowhigh does not support reasoning effort max"},
        {"", "modes.plan.model", "nosuch", "model `nosuch` not found"},
        {"\n[modes.build]\nmodel = \"\"\n", "modes.build.reasoning_effort", "low", "Mode model selection cannot be empty"},
    };
    for (const Case& k : cases) {
        toml::Document doc = doc_with(k.modes);
        // set edits the document in place, so the digest has to be taken before the call.
        // Comparing digests also keeps the api_key line out of the failure output.
        const std::string before_digest = text_digest(doc.text());
        EXPECT_EQ(set(doc, k.key, k.value), k.error) << k.key;
        EXPECT_EQ(text_digest(doc.text()), before_digest) << k.key;
    }
}

TEST(ModeModels, SetModeModelsEdits) {
    // A model without xhigh drops the xhigh effort that was set.
    toml::Document doc = doc_with("\n[modes.plan]\nreasoning_effort = \"xhigh\"\n");
    // xhigh is not among low and high, so keeping it would leave a pair that resolve_binding
    // refuses. Changing the model therefore also edits the effort key.
    EXPECT_EQ(set(doc, "modes.plan.model", "lowhigh"), std::nullopt);
    Config c = read_ok(doc.text());
    EXPECT_EQ(c.modes.plan.model, "lowhigh");
    EXPECT_EQ(c.modes.plan.reasoning_effort, std::nullopt);

    // An effort the model keeps stays; the value is written untrimmed.
    doc = doc_with("\n[modes.plan]\nreasoning_effort = \"low\"\n");
    EXPECT_EQ(set(doc, "modes.plan.model", "lowhigh"), std::nullopt);
    EXPECT_EQ(read_ok(doc.text()).modes.plan.reasoning_effort, "low");
    EXPECT_EQ(set(doc, "modes.plan.reasoning_effort", "high"), std::nullopt);
    EXPECT_EQ(read_ok(doc.text()).modes.plan.reasoning_effort, "high");

    // Blank removes; nothing to remove is no error.
    EXPECT_EQ(set(doc, "modes.plan.model", "   "), std::nullopt);
    EXPECT_EQ(read_ok(doc.text()).modes.plan.model, std::nullopt);
    // This document has no [modes.build] table at all, and removing a key from it still succeeds.
    EXPECT_EQ(set(doc, "modes.build.model", std::nullopt), std::nullopt);

    // The tables are made when missing, and the rest of the file is kept.
    doc = doc_with("");
    EXPECT_EQ(set(doc, "modes.build.model", "effortonly"), std::nullopt);
    // Comparing the whole text shows that the earlier lines are unchanged and that the new table
    // follows them after one blank line.
    EXPECT_EQ(doc.text(), std::string(kModels) + "\n[modes.build]\nmodel = \"effortonly\"\n");
}

TEST(ModeModels, ParseErrorsDoNotQuoteKeyLines) {
    // The file already holds a type error on the key's line: the message names the path only.
    toml::Document doc = doc_with("");
    // This is valid TOML, so parsing succeeds. The wrong type shows up only when the document is
    // read as a configuration.
    auto bad = toml::Document::parse("[provider_accounts.ds]\nprovider = \"deepseek\"\napi_key = 42\n");
    ASSERT_TRUE(bad);
    doc = std::move(bad).value();
    // The key being set has nothing to do with the fault: an edit is refused as long as the rest
    // of the document cannot be read.
    auto error = set(doc, "modes.plan.reasoning_effort", "low");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->find("42"), std::string::npos) << *error;
    EXPECT_NE(error->find("api_key"), std::string::npos) << *error;

    // Any other fault is placed by line and column, without quoting the line.
    auto other = toml::Document::parse("[ui]\ntheme = 5\n");
    ASSERT_TRUE(other);
    toml::Document themed = std::move(other).value();
    auto placed = set(themed, "modes.plan.reasoning_effort", "low");
    ASSERT_TRUE(placed);
    // Only the position is expected, since theme = 5 sits on the second line of the text.
    EXPECT_NE(placed->find(" at line 2, column "), std::string::npos) << *placed;
    EXPECT_EQ(placed->find("theme = 5"), std::string::npos) << *placed;
}

TEST(ModeModels, SettingLabels) {
    using i18n::UiLanguage;
    EXPECT_EQ(setting_label("modes.plan.model", UiLanguage::English), "Plan model (unset: follow current)");
    EXPECT_EQ(setting_label("modes.build.model", UiLanguage::Chinese), "Build 模型（留空恢复进入 Plan 前的选择）");
    EXPECT_EQ(setting_label("modes.build.reasoning_effort", UiLanguage::English), "Build effort (unset: model profile)");
    EXPECT_EQ(setting_label("modes.plan.reasoning_effort", UiLanguage::Chinese), "Plan 思考强度（留空使用模型配置）");
    // A key that is not a mode setting gets an empty label instead of an error.
    EXPECT_EQ(setting_label("modes.review.model", UiLanguage::English), "");
}

TEST(ModeModels, ChoicesSortedById) {
    Config c = read_ok(kModels);
    auto choices = model_choices(c, EnvSnapshot{}, no_gateway());
    ASSERT_EQ(choices.size(), 3u);
    // kModels lists lowhigh first, so this order comes from sorting by id and not from the file.
    EXPECT_EQ(choices[0].id, "effortonly");
    EXPECT_EQ(choices[1].id, "lowhigh");
    // The label joins the model name and the id with a middle dot.
    EXPECT_EQ(choices[1].label, "m-lowhigh \u00b7 lowhigh");
    EXPECT_EQ(choices[1].reasoning_effort_levels, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(choices[2].id, "plain");
    EXPECT_TRUE(model_choices(read_ok(""), EnvSnapshot{}, no_gateway()).empty());
}

}  // namespace
}  // namespace quorvel::config::mode_models
