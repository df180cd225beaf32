// The coding persona's text: golden texts per model family and offline state, how the sections
// join, the names filled in, and the person's overrides.
#include "coding/persona/persona_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::coding::persona {
namespace {

namespace fs = std::filesystem;

const fs::path kGoldenDir = fs::path(QUORVEL_SOURCE_DIR) / "tests/coding/persona/golden";

// QUORVEL_UPDATE_GOLDEN=1 rewrites the golden file instead of comparing with it.
void expect_golden(const std::string& name, const std::string& text) {
    const fs::path path = kGoldenDir / (name + ".golden");
    if (std::getenv("QUORVEL_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str()) << "differs from " << path;
}

PersonaInputs inputs_for(std::string model, bool memory = true) {
    PersonaInputs in;
    in.model = std::move(model);
    in.memory_tool = memory;
    return in;
}

TEST(PersonaText, MatchesTheGoldenTextOfEachModelFamily) {
    struct Case {
        std::string golden;
        PersonaInputs inputs;
    };
    PersonaInputs offline_with_note = inputs_for("gpt-5", /*memory=*/false);
    offline_with_note.offline = true;
    offline_with_note.offline_note = "internal mirror at the corp registry";
    PersonaInputs offline_without_note = inputs_for("claude-sonnet");
    offline_without_note.offline = true;
    const std::vector<Case> cases{
        {"gpt-5", inputs_for("gpt-5")},
        {"glm-4.6", inputs_for("GLM-4.6")},
        {"deepseek-v3", inputs_for("DeepSeek-V3")},
        {"longcat-flash-chat", inputs_for("LongCat-Flash-Chat")},
        {"offline-note-no-memory", offline_with_note},
        {"offline", offline_without_note},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        expect_golden(c.golden, build_persona_text(c.inputs));
    }
}

TEST(PersonaText, ModelFamiliesAreSubstringsOfTheLoweredName) {
    struct Case {
        std::string model;
        ModelFamilySections want;
    };
    const std::vector<Case> cases{
        {"GLM-4.6", {true, false}},          {"DeepSeek-V3", {true, true}}, {"qwen3-coder", {true, true}},
        {"LongCat-Flash-Chat", {true, false}}, {"gpt-5", {false, false}},  {"claude-sonnet", {false, false}},
        {"my-QWEN-fork", {true, true}},      {"", {false, false}},         {"g-l-m", {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(model_family_sections(c.model), c.want);
    }
}

TEST(PersonaText, SectionsJoinAndNamesAreFilledIn) {
    PersonaInputs in = inputs_for("", /*memory=*/false);
    in.product = "Acme";
    in.provider = "Maker";
    in.home_dir_name = ".acme-home";
    in.project_dir_name = ".acme";
    const std::string text = build_persona_text(in);

    EXPECT_TRUE(text.starts_with("You are Acme, an AI coding agent by Maker running the  model. When asked who or "
                                 "what model you are, identify yourself as Acme running ."));
    EXPECT_NE(text.find("Acme's own config (skills, commands, memory, hooks) lives under `~/.acme-home` (or "
                        "`$QUORVEL_HOME`) globally and `./.acme` per-project"),
              std::string::npos);
    EXPECT_NE(text.find("\n\nCo-Authored-By: Acme () <noreply@quorvel.dev>\n\n"), std::string::npos);
    for (std::string_view placeholder : {"{product}", "{provider}", "{model}", "{home_dir}", "{project_dir}",
                                         "{commit_address}"})
        EXPECT_EQ(text.find(placeholder), std::string::npos) << placeholder;
    // Without the memory tool the skills heading follows the polling section after one line break.
    EXPECT_NE(text.find("honor that count or deadline, then report the outcome.\n## SKILLS:\n"), std::string::npos);
    EXPECT_EQ(text.find("## MEMORY:"), std::string::npos);
    EXPECT_EQ(text.find("## OFFLINE ENVIRONMENT:"), std::string::npos);
    EXPECT_TRUE(text.ends_with("let the user answer in the UI."));

    // A model name that looks like a placeholder is not substituted for another value.
    PersonaInputs odd = inputs_for("{provider}-x");
    EXPECT_TRUE(build_persona_text(odd).starts_with(
        "You are Quorvel, an AI coding agent by Verrow running the {provider}-x model."));
}

// Values go in as written: one holding a placeholder's name is not filled in a second time.
TEST(PersonaText, ValuesHoldingPlaceholderNamesStayAsWritten) {
    struct Case {
        std::string model, product, home_dir, project_dir;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"{product}-{home_dir}", "Acme", ".h", ".p", {"running the {product}-{home_dir} model."}},
        {"m", "Acme", "{project_dir}", ".p", {"lives under `~/{project_dir}` (or"}},
        {"m", "Acme", ".h", "{product}", {"globally and `./{product}` per-project"}},
        {"m", "{home_dir} {project_dir}", ".h", ".p", {"You are {home_dir} {project_dir}, an AI"}},
    };
    for (const Case& c : cases) {
        PersonaInputs in = inputs_for(c.model);
        in.product = c.product;
        in.home_dir_name = c.home_dir;
        in.project_dir_name = c.project_dir;
        in.offline = true;
        in.offline_note = "{product} mirror";
        const std::string text = build_persona_text(in);
        for (const std::string& part : c.expected) EXPECT_NE(text.find(part), std::string::npos) << part;
        EXPECT_TRUE(text.ends_with("This environment provides: {product} mirror")) << c.model;
    }
}

TEST(PersonaText, OfflineSectionEndsTheTextWithItsNote) {
    PersonaInputs in = inputs_for("gpt-5");
    in.offline = true;
    const std::string plain = build_persona_text(in);
    EXPECT_TRUE(plain.ends_with("\n\n## OFFLINE ENVIRONMENT:\nNo public internet access. External CDNs and public "
                                "registries (npm/PyPI/Maven Central official sources, etc.) are unreachable. Use "
                                "ONLY dependencies obtainable via the configured internal mirrors/registries, or "
                                "assets already vendored in the repo; do NOT reference external CDNs in generated "
                                "pages. When unsure whether a package or mirror is reachable, prefer the "
                                "configured internal mirror, or ask first."));
    in.offline_note = "internal mirror at the corp registry";
    EXPECT_EQ(build_persona_text(in), plain + "\nThis environment provides: internal mirror at the corp registry");
}

TEST(PersonaText, OverridesAreUsedAsWritten) {
    const std::string built = "BUILT";
    struct Case {
        std::string name;
        std::optional<std::string> system_prompt;
        std::optional<std::string> replace;
        std::optional<std::string> append;
        std::string want;
    };
    const std::vector<Case> cases{
        {"nothing", std::nullopt, std::nullopt, std::nullopt, "BUILT"},
        {"system prompt", "Be terse.", std::nullopt, std::nullopt, "Be terse."},
        {"replace wins", "Be terse.", "Be verbose.", std::nullopt, "Be verbose."},
        {"replace and append", "Be terse.", "Be verbose.", "Extra.", "Be verbose.\n\nExtra."},
        {"append to the built text", std::nullopt, std::nullopt, "Extra.", "BUILT\n\nExtra."},
        {"placeholder kept", "I am {product} in {home_dir}.", std::nullopt, std::nullopt,
         "I am {product} in {home_dir}."},
        {"empty system prompt", "", std::nullopt, std::nullopt, ""},
        {"empty replace", "Be terse.", "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::PersonaConfig config;
        config.system_prompt = c.system_prompt;
        config.prompt_overrides.replace = c.replace;
        config.prompt_overrides.append = c.append;
        EXPECT_EQ(final_persona_text(config, built), c.want);
    }
}

}  // namespace
}  // namespace quorvel::coding::persona
