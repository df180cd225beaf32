// The model source: each mode over a given environment or configuration file, to the endpoint or the error text.
#include "harness/model_source.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/env_of.hpp"

namespace quorvel::harness {
namespace {

using namespace model_source;
using test_support::env_of;

// Checks that resolve() turns a model source, a home directory and an environment snapshot into a
// model endpoint or an error text. Fixture tests get a fresh temporary directory as home, removed
// afterwards, so a configuration file exists there only once the test writes it. Environment
// sources go through one table that compares a single string per case, while configuration file
// sources are checked field by field. The last test needs no directory and looks only at how the
// home path is read from the environment.
class ModelSourceHome : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X characters in place, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvel-model-source-XXXXXX";
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // empty home_.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // The temporary stream closes at the end of the statement, so the text is on file before a
    // following resolve() reads it. An existing file is overwritten.
    void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

    std::filesystem::path home_;
};

// Continues the list of missing names, hence the leading full stop, and ends at "export " so that
// each case can append its assignments, such as "QUORVEL_API_KEY=…".
constexpr const char* kModelHelp =
    ".\n  - already configured Quorvel? use the `llm-quorvel-config` row instead, which reads ~/.quorvel/config.toml\n"
    "  - just trying it out? add --offline for a scripted model that needs no key\n  - or set them: export ";

// An endpoint shown as "model | base URL | key | source", or "error: " and the error text.
std::string shown(const Result<ModelEndpoint>& got) {
    if (!got) return "error: " + got.error().to_string();
    return got->model + " | " + got->base_url + " | " + got->api_key.expose() + " | " + got->source;
}

TEST_F(ModelSourceHome, EndpointModesOverTheEnvironment) {
    struct Case {
        const char* name;
        ModelSource source;
        EnvSnapshot::Map env;
        std::string want;
    };
    // Cases that start from this map show which values a source overrides: with model "m-row" the
    // result keeps the URL and "sk-env" but not "m-env".
    const EnvSnapshot::Map full = {
        {"QUORVEL_BASE_URL", "http://gw.test/v1"}, {"QUORVEL_MODEL", "m-env"}, {"QUORVEL_API_KEY", "sk-env"}};
    const std::string env_label = "the environment (`QUORVEL_API_KEY` and QUORVEL_BASE_URL / QUORVEL_MODEL)";
    const std::string needs = "error: this row needs ";
    // Missing names come in a fixed order: base URL, model, key. An empty value counts as set, but
    // one that is not UTF-8 does not. A model given on the row replaces the value of
    // QUORVEL_MODEL, yet the variable must still be present. A row with its own URL and model
    // takes only the key from the environment, and its error carries no general help.
    const Case cases[] = {
        {"environment, all set", FromEnvironment{}, full, "m-env | http://gw.test/v1 | sk-env | " + env_label},
        {"environment, only the model", FromEnvironment{}, {{"QUORVEL_MODEL", "m"}},
         needs + "QUORVEL_BASE_URL, QUORVEL_API_KEY" + kModelHelp + "QUORVEL_BASE_URL=… QUORVEL_API_KEY=…"},
        {"environment, nothing set, own key variable", FromEnvironment{"MY_KEY"}, {},
         needs + "QUORVEL_BASE_URL, QUORVEL_MODEL, MY_KEY" + kModelHelp + "QUORVEL_BASE_URL=… QUORVEL_MODEL=… MY_KEY=…"},
        {"environment, own key variable set", FromEnvironment{"MY_KEY"},
         {{"QUORVEL_BASE_URL", "u"}, {"QUORVEL_MODEL", "m"}, {"MY_KEY", "k"}, {"QUORVEL_API_KEY", "ignored"}},
         "m | u | k | the environment (`MY_KEY` and QUORVEL_BASE_URL / QUORVEL_MODEL)"},
        {"environment, a key that is not UTF-8 counts as unset", FromEnvironment{},
         {{"QUORVEL_BASE_URL", "u"}, {"QUORVEL_MODEL", "m"}, {"QUORVEL_API_KEY", "\xff\xfe"}},
         needs + "QUORVEL_API_KEY" + kModelHelp + "QUORVEL_API_KEY=…"},
        {"environment, empty values are taken as they are", FromEnvironment{},
         {{"QUORVEL_BASE_URL", ""}, {"QUORVEL_MODEL", ""}, {"QUORVEL_API_KEY", ""}}, " |  |  | " + env_label},
        {"environment with a model keeps the URL and key", FromEnvironmentWithModel{std::nullopt, "m-row"}, full,
         "m-row | http://gw.test/v1 | sk-env | " + env_label},
        {"environment with a model still needs QUORVEL_MODEL", FromEnvironmentWithModel{std::nullopt, "m-row"},
         {{"QUORVEL_BASE_URL", "u"}, {"QUORVEL_API_KEY", "k"}}, needs + "QUORVEL_MODEL" + kModelHelp + "QUORVEL_MODEL=…"},
        {"row fields with the default key", FromRow{"http://row.test", "m-row", std::nullopt}, full,
         "m-row | http://row.test | sk-env | the row's own fields"},
        {"row fields whose key variable is unset", FromRow{"http://row.test", "m-row", "OTHER_KEY"}, full,
         needs + "OTHER_KEY (the key for its endpoint)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = resolve(c.source, home_, env_of(c.env));
        EXPECT_EQ(shown(got), c.want);
        // A failed case has no endpoint to look into, and its error text has already been
        // compared.
        if (!got) continue;
        // Endpoints that come from outside a configuration file know nothing of the model.
        EXPECT_FALSE(got->context_window);
        EXPECT_FALSE(got->supports_vision);
        EXPECT_FALSE(got->thinking_type);
        // Unlike the fields above, this one is on by default here; a configuration file entry
        // without effort settings turns it off.
        EXPECT_TRUE(got->supports_reasoning_effort);
    }
}

// The table names differ from the model values, so a result of "work-large" shows that "main" was
// looked up and not passed through. The second entry leaves out every optional setting to expose
// the defaults.
constexpr const char* kTwoModels = R"(default_model = "main"

[provider_accounts.work]
provider = "openai-compatible"
base_url = "http://work.test/v1"
api_key = "sk-work"

[models.main]
account = "work"
model = "work-large"
context_window = 64000
thinking_type = "enabled"
reasoning_effort = "high"
supports_vision = true

[models.small]
account = "work"
model = "work-small"
)";

TEST_F(ModelSourceHome, ConfigurationFileResolvesTheDefaultOrTheNamedSelection) {
    write(home_ / "config.toml", kTwoModels);
    // With no variables set, the URL and key can only come from the file.
    const auto env = env_of({});

    auto main = resolve(FromConfigFile{}, home_, env);
    ASSERT_TRUE(main) << main.error().to_string();
    EXPECT_EQ(main->model, "work-large");
    EXPECT_EQ(main->base_url, "http://work.test/v1");
    EXPECT_EQ(main->api_key.expose(), "sk-work");
    EXPECT_EQ(main->source, (home_ / "config.toml").string());
    EXPECT_EQ(main->context_window, 64000u);
    EXPECT_EQ(main->supports_vision, true);
    EXPECT_EQ(main->thinking_type, "enabled");
    EXPECT_TRUE(main->supports_reasoning_effort);

    auto small = resolve(FromConfigFile{"small", std::nullopt}, home_, env);
    ASSERT_TRUE(small) << small.error().to_string();
    EXPECT_EQ(small->model, "work-small");
    // The entry sets no context_window, so this is the default, against 64000 read for "main".
    EXPECT_EQ(small->context_window, 128000u);
    EXPECT_FALSE(small->supports_reasoning_effort);  // no effort setting and no levels
}

TEST_F(ModelSourceHome, ConfigurationFileFailuresSayHowToFixTheRow) {
    const auto env = env_of({});
    const std::string path = (home_ / "config.toml").string();
    // Must run before the file is written below, since it relies on the home directory being
    // empty.
    auto missing = resolve(FromConfigFile{}, home_, env);
    ASSERT_FALSE(missing);
    const std::string text = missing.error().to_string();
    // Only the start and end are pinned; the detail in parentheses may vary.
    EXPECT_TRUE(text.starts_with("no model is configured in " + path + " (")) << text;
    EXPECT_TRUE(text.ends_with(").\n  - set one up by running Quorvel once, or\n  - use `--env-model` and export "
                               "QUORVEL_BASE_URL / QUORVEL_MODEL / QUORVEL_API_KEY"))
        << text;

    write(home_ / "config.toml", kTwoModels);
    auto unknown = resolve(FromConfigFile{"nope", std::nullopt}, home_, env);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(),
              "cannot resolve a model from " + path +
                  ": model `nope` not found\n  - pick one with `config = { model = \"…\" }` on this row, or\n"
                  "  - use `--env-model` and export QUORVEL_BASE_URL / QUORVEL_MODEL / QUORVEL_API_KEY");
}

TEST_F(ModelSourceHome, AGivenFileIsReadInsteadOfTheHomeDirectorysOwn) {
    // The home file is valid too and would give "work-large", so "team-m" proves that the given
    // path won.
    write(home_ / "config.toml", kTwoModels);
    const auto other = home_ / "team.toml";
    write(other, "default_model = \"t\"\n[provider_accounts.team]\nprovider = \"openai-compatible\"\n"
                 "base_url = \"http://team.test\"\napi_key = \"sk-team\"\n[models.t]\naccount = \"team\"\nmodel = \"team-m\"\n");
    auto got = resolve(FromConfigFile{std::nullopt, other}, home_, env_of({}));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->model, "team-m");
    EXPECT_EQ(got->source, other.string());
}

TEST(UserHome, IsHomeWhenSetAndNotEmpty) {
    EXPECT_EQ(seams::user_home(env_of({{"HOME", "/home/ada"}})), std::filesystem::path("/home/ada"));
    EXPECT_FALSE(seams::user_home(env_of({{"HOME", ""}})));
    // USERPROFILE is not a fallback for a missing HOME.
    EXPECT_FALSE(seams::user_home(env_of({{"USERPROFILE", "/x"}})));
}

}  // namespace
}  // namespace quorvel::harness
