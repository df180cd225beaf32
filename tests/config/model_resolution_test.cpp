// Model resolution: selection order, catalogues, accounts, protocols, endpoints, keys and efforts.
#include "config/model_resolution.hpp"

#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "support/env_of.hpp"

namespace quorvel::config {
namespace {

using Levels = std::optional<std::vector<std::string>>;

using test_support::env_of;

// Resolves model names against a configuration and checks the account, protocol, endpoint, key and
// efforts that come out. A name is found either in [models], whose entries point to an account, or
// in [providers], whose entries hold connection and model together; the catalogue functions turn
// both kinds into accounts and profiles. resolve supplies an empty environment unless a test
// passes its own, so keys set on the machine cannot change a result. Most tests share kConfig,
// while find_model, provider_connection and model_choice are checked for the narrower views they
// give of the same data.
const GatewaySettings& plain_gateway() {
    static const GatewaySettings settings = GatewaySettings::from_env(EnvSnapshot{});
    return settings;
}

Result<ResolvedModel> resolve(const Config& config, std::optional<std::string_view> name,
                              const EnvSnapshot& env = EnvSnapshot{}) {
    return resolve_model(config, name, env, plain_gateway());
}

// Records a failure if the result succeeded and then returns an empty string, so error() is not
// called on a result that holds a value.
std::string error_of(const Result<ResolvedModel>& r) {
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().to_string();
}

// Several tests depend on the irregular entries here. The odd account names an unknown preset,
// empty_url writes an empty address, models.broken points to an account that does not exist, and
// shared is in both tables with different models. flash_gw and flash_plain name the same model
// through different accounts. Changing an entry can affect more than one test.
constexpr std::string_view kConfig = R"toml(
default_model = "fast"
default_provider = "legacy"

[provider_accounts.ds]
provider = "deepseek"
user_agent = "agent/1"
skip_tls_verify = true
headers = { "X-Team" = "blue" }

[provider_accounts.claude]
provider = "anthropic"

[provider_accounts.dsm]
provider = "deepseek-messages"

[provider_accounts.local]
provider = "ollama"

[provider_accounts.resp]
provider = "openai-responses"

[provider_accounts.compat]
provider = "anthropic-compatible"
base_url = "https://proxy.example.test"

[provider_accounts.odd]
provider = "no-such-preset"

[provider_accounts.empty_url]
provider = "deepseek"
base_url = ""

[provider_accounts.gw]
provider = "verrow"

[models.fast]
account = "ds"
model = "deepseek-chat"
max_tokens = 8192
reasoning_effort = "max"

[models.sonnet]
account = "claude"
model = "claude-sonnet-4-5"
context_window = 200000
supports_vision = false

[models.dsm]
account = "dsm"
model = "deepseek-chat"

[models.llama]
account = "local"
model = "llava:13b"

[models.resp]
account = "resp"
model = "gpt-5"

[models.compat]
account = "compat"
model = "m"

[models.odd]
account = "odd"
model = "m"

[models.empty_url]
account = "empty_url"
model = "m"

[models.broken]
account = "nowhere"
model = "m"

[models.flash_gw]
account = "gw"
model = "DeepSeek-V4-Flash"

[models.flash_plain]
account = "ds"
model = "DeepSeek-V4-Flash"

[models.flash_gw_levels]
account = "gw"
model = "deepseek-v4-flash"
reasoning_effort_levels = ["low"]

[models.shared]
account = "ds"
model = "from-models-table"

[providers.shared]
type = "openai"
model = "from-providers-table"

[providers.legacy]
type = "claude"
model = "claude-3-haiku"
base_url = "https://claude.example.test"
reasoning_effort = " High "
reasoning_effort_levels = ["low", "HIGH"]
)toml";

TEST(DefaultModelName, Order) {
    struct Case { std::optional<std::string> default_model; std::string default_provider; std::optional<std::string> want; };
    // default_model wins whenever it is set, even when empty, and keeps its padding.
    // default_provider is used only without it, is trimmed, and counts as absent when blank.
    const Case cases[] = {
        {"fast", "legacy", "fast"},
        {"", "legacy", ""},
        {"  padded ", "", "  padded "},
        {std::nullopt, "  legacy  ", "legacy"},
        {std::nullopt, "   ", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        Config config;
        config.default_model = c.default_model;
        config.default_provider = c.default_provider;
        EXPECT_EQ(default_model_name(config), c.want) << c.default_provider;
    }
}

TEST(ResolveModel, SelectionOrder) {
    Config config = read_ok(kConfig);
    // A given name beats default_model, which beats default_provider.
    EXPECT_EQ(resolve(config, "sonnet")->selection, "sonnet");
    EXPECT_EQ(resolve(config, std::nullopt)->selection, "fast");
    // Each step removes the choice that won before, on the same config, so the next one in the
    // order shows.
    config.default_model.reset();
    EXPECT_EQ(resolve(config, std::nullopt)->selection, "legacy");

    config.default_provider = "   ";
    EXPECT_EQ(error_of(resolve(config, std::nullopt)),
              "no model selected (set `default_model` or `default_provider`)");
    // An empty default_model is still a selection, so the lookup runs and fails on the empty name
    // instead of reporting that nothing was selected.
    config.default_model = "";
    EXPECT_EQ(error_of(resolve(config, std::nullopt)), "model `` not found");
}

TEST(ResolveModel, Errors) {
    Config config = read_ok(kConfig);
    EXPECT_EQ(error_of(resolve(config, "nope")), "model `nope` not found");
    EXPECT_EQ(error_of(resolve(config, " fast")), "model ` fast` not found");  // never trimmed
    EXPECT_EQ(error_of(resolve(config, "FAST")), "model `FAST` not found");
    // The profile exists but its account does not, and the error names both, unlike the plain not
    // found error.
    EXPECT_EQ(error_of(resolve(config, "broken")),
              "model `broken` references unknown account `nowhere`");
    EXPECT_EQ(error_of(resolve(Config{}, "x")), "model `x` not found");
}

TEST(ResolveModel, AccountFieldsAndDefaults) {
    Config config = read_ok(kConfig);
    auto r = resolve(config, "fast", env_of({{"DEEPSEEK_API_KEY", "sk-ds"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->account, "ds");
    EXPECT_EQ(r->provider, "deepseek");
    EXPECT_EQ(r->protocol, "openai");
    EXPECT_EQ(r->model, "deepseek-chat");
    // The ds account writes no base_url, so the address comes from its preset. The protocol openai
    // comes from there too, while provider keeps the name deepseek.
    EXPECT_EQ(r->base_url, "https://api.deepseek.com/v1");
    EXPECT_EQ(r->api_key, "sk-ds");
    EXPECT_EQ(r->user_agent, "agent/1");
    EXPECT_TRUE(r->skip_tls_verify);
    // The file writes X-Team; header names arrive in lower case.
    EXPECT_EQ(r->headers, (HeaderMap{{"x-team", "blue"}}));
    EXPECT_EQ(r->max_tokens, 8192u);
    // The fast profile sets no context_window, so the default applies; sonnet below sets its own.
    EXPECT_EQ(r->context_window, kDefaultContextWindow);
    EXPECT_EQ(r->reasoning_effort, "max");  // no levels configured: all five are offered
    EXPECT_FALSE(r->reasoning_effort_levels);
    EXPECT_FALSE(r->supports_vision);

    auto sonnet = resolve(config, "sonnet");
    ASSERT_TRUE(sonnet);
    EXPECT_EQ(sonnet->context_window, 200000u);
    EXPECT_FALSE(sonnet->supports_vision);  // the setting beats the name guess
    EXPECT_TRUE(resolve(config, "llama")->supports_vision);  // guessed from the id
}

TEST(ResolveModel, ProtocolAndEndpointPerPreset) {
    Config config = read_ok(kConfig);
    struct Case { std::string_view name, protocol; std::optional<std::string> base_url; };
    // The protocol is derived from the account's preset, or from the type of a legacy entry:
    // claude in the file becomes anthropic here. An absent base_url and an empty one are different
    // results, so the expected value is optional. compat and legacy take the address from the
    // file, while sonnet, dsm, llama and resp take the one that goes with their preset.
    const Case cases[] = {
        {"sonnet", "anthropic", "https://api.anthropic.com"},
        {"dsm", "deepseek-messages", "https://api.deepseek.com/anthropic"},
        {"llama", "ollama", "http://localhost:11434"},
        {"resp", "responses", "https://api.openai.com/v1"},
        {"compat", "anthropic", "https://proxy.example.test"},
        {"odd", "openai", std::nullopt},          // unknown preset: the default one
        {"empty_url", "openai", ""},              // a written base_url is kept, even empty
        {"flash_gw", "openai", std::string(build::kModelGatewayBaseUrl)},
        {"legacy", "anthropic", "https://claude.example.test"},
    };
    for (const auto& c : cases) {
        auto r = resolve(config, c.name);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->protocol, c.protocol) << c.name;
        EXPECT_EQ(r->base_url, c.base_url) << c.name;
    }
    // Falling back to the default preset changes the protocol only; the provider name stays as
    // written.
    EXPECT_EQ(resolve(config, "odd")->provider, "no-such-preset");
}

TEST(ResolveModel, KeysComeOnlyFromTheAccountsVariables) {
    Config config = read_ok(kConfig);
    struct Case { std::string_view name; EnvSnapshot::Map env; std::optional<std::string> want; };
    // The account's own variable is tried first and QUORVEL_API_KEY after it. A blank value counts
    // as unset: with two spaces in DEEPSEEK_API_KEY and q in QUORVEL_API_KEY, fast gets q. With
    // neither usable there is no key, and resolution still succeeds.
    const Case cases[] = {
        {"fast", {{"DEEPSEEK_API_KEY", "ds"}, {"OPENAI_API_KEY", "oa"}}, "ds"},
        {"fast", {{"DEEPSEEK_API_KEY", "  "}, {"QUORVEL_API_KEY", "q"}}, "q"},
        {"fast", {{"QUORVEL_API_KEY", "q"}}, "q"},
        {"fast", {}, std::nullopt},
        // An Anthropic account never picks up another vendor's variable.
        {"sonnet", {{"OPENAI_API_KEY", "oa"}, {"DEEPSEEK_API_KEY", "ds"}}, std::nullopt},
        {"sonnet", {{"ANTHROPIC_API_KEY", "an"}, {"QUORVEL_API_KEY", "q"}}, "an"},
        {"dsm", {{"DEEPSEEK_API_KEY", "ds"}, {"OPENAI_API_KEY", "oa"}}, "ds"},
        {"llama", {{"OLLAMA_API_KEY", "ol"}, {"OPENAI_API_KEY", "oa"}}, "ol"},
        {"llama", {{"OPENAI_API_KEY", "oa"}}, std::nullopt},
        {"resp", {{"OPENAI_API_KEY", "oa"}}, "oa"},
        {"legacy", {{"ANTHROPIC_API_KEY", "an"}}, "an"},
    };
    for (const auto& c : cases) {
        auto r = resolve(config, c.name, env_of(c.env));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->api_key, c.want) << c.name;
    }

    // Three ways of writing api_key: a reference with a fallback, a bare word that may name a
    // variable, and a dollar sign followed by something that is not a variable name.
    Config keyed = read_ok(R"toml(
[provider_accounts.a]
provider = "deepseek"
api_key = "${TEAM_KEY:-fallback}"
[provider_accounts.b]
provider = "deepseek"
api_key = "TEAM_KEY"
[provider_accounts.c]
provider = "deepseek"
api_key = "$1x"
[models.a]
account = "a"
model = "m"
[models.b]
account = "b"
model = "m"
[models.c]
account = "c"
model = "m"
)toml");
    struct KeyCase { std::string_view name; EnvSnapshot::Map env; std::optional<std::string> want; };
    // For a, an unset or blank TEAM_KEY gives fallback. For b, the word itself is the key when no
    // such variable exists, but a blank TEAM_KEY is treated as no key and the lookup moves on to
    // DEEPSEEK_API_KEY. For c, $1x stays literal, and as a written key it beats the variable.
    const KeyCase key_cases[] = {
        {"a", {}, "fallback"},
        {"a", {{"TEAM_KEY", " "}}, "fallback"},
        {"a", {{"TEAM_KEY", "t"}}, "t"},
        {"b", {}, "TEAM_KEY"},
        {"b", {{"TEAM_KEY", "t"}}, "t"},
        {"b", {{"TEAM_KEY", " "}, {"DEEPSEEK_API_KEY", "ds"}}, "ds"},
        {"c", {{"DEEPSEEK_API_KEY", "ds"}}, "$1x"},
    };
    for (const auto& c : key_cases) {
        auto r = resolve(keyed, c.name, env_of(c.env));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->api_key, c.want) << c.name;
    }
}

// Account-level settings reach every profile naming the account; history words pass through
// untouched (the back end parses them).
TEST(ResolveModel, AccountHeadersAndEmptyKeyReachEveryProfile) {
    Config config = read_ok(R"toml(
[provider_accounts.gate]
provider = "openai-compatible"
api_key = ""
base_url = "https://gate.example.test/v1"
headers = { Authorization = "Bearer team" }
[provider_accounts.caps]
provider = "DeepSeek"
[models.one]
account = "gate"
model = "m1"
reasoning_history = " Include "
[models.two]
account = "gate"
model = "m2"
reasoning_history = "full"
[models.caps]
account = "caps"
model = "m"
)toml");
    for (std::string_view name : {"one", "two"}) {
        auto r = resolve(config, name);
        ASSERT_TRUE(r) << name << ": " << r.error().to_string();
        // An empty api_key counts as no key. The account's Authorization header is still passed
        // on, so such an account can sign in through its headers.
        EXPECT_FALSE(r->api_key) << name;
        EXPECT_EQ(r->headers, (HeaderMap{{"authorization", "Bearer team"}})) << name;
        EXPECT_EQ(r->base_url, "https://gate.example.test/v1") << name;
    }
    EXPECT_EQ(resolve(config, "one")->reasoning_history, " Include ");
    EXPECT_EQ(resolve(config, "two")->reasoning_history, "full");

    // Preset ids are exact: capitals fall back to the default preset, which has no endpoint.
    auto caps = resolve(config, "caps", env_of({{"DEEPSEEK_API_KEY", "ds"}}));
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->protocol, "openai");
    EXPECT_FALSE(caps->base_url);
    EXPECT_FALSE(caps->api_key);
}

TEST(ResolveModel, ErrorsNeverCarryTheKey) {
    // The literal key and the one in the environment both begin with sk-secret, so one search
    // covers both. The profile names an unknown account, which makes the resolution fail.
    Config config = read_ok(R"toml(
[provider_accounts.a]
provider = "deepseek"
api_key = "sk-secret-literal"
[models.a]
account = "missing"
model = "m"
)toml");
    std::string text = error_of(resolve(config, "a", env_of({{"DEEPSEEK_API_KEY", "sk-secret-env"}})));
    EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
}

TEST(ResolveModel, ModelsTableBeatsProvidersTable) {
    Config config = read_ok(kConfig);
    auto r = resolve(config, "shared");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->model, "from-models-table");
    EXPECT_EQ(r->account, "ds");

    // find_model flattens the profile and its account into one provider entry. Its type is the
    // protocol, openai, and not the account's provider name, deepseek.
    auto flat = find_model(config, "shared", env_of({{"DEEPSEEK_API_KEY", "ds"}}), plain_gateway());
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->model, "from-models-table");
    EXPECT_EQ(flat->type, "openai");
    EXPECT_EQ(flat->base_url, "https://api.deepseek.com/v1");
    EXPECT_EQ(flat->api_key, "ds");
    // The vision answer is already worked out here: the setting was absent, the name suggests
    // none, and the result is false and not unset. A legacy entry, by contrast, keeps it unset.
    EXPECT_EQ(flat->supports_vision, false);
}

TEST(FindModel, LegacyEntryKeptAsWritten) {
    Config config = read_ok(kConfig);
    auto flat = find_model(config, "legacy", env_of({{"ANTHROPIC_API_KEY", "an"}}), plain_gateway());
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->type, "claude");
    EXPECT_FALSE(flat->api_key);  // not filled in for the flat legacy form
    EXPECT_EQ(flat->reasoning_effort, " High ");
    EXPECT_FALSE(flat->supports_vision);
    // With no setting in the entry the answer comes from the model name, claude-3-haiku.
    EXPECT_TRUE(provider_supports_vision(*flat));

    // An unknown account and an unknown name both give an empty result here. A caller that needs
    // the reason has to use resolve_model.
    EXPECT_FALSE(find_model(config, "broken", EnvSnapshot{}, plain_gateway()));
    EXPECT_FALSE(find_model(config, "nope", EnvSnapshot{}, plain_gateway()));
}

TEST(Catalogues, LegacySubscriptionProvidersShareOneAccount) {
    // b is written before a, so the shared key shows which order the folding uses. The first three
    // entries have no base_url.
    Config config = read_ok(R"toml(
[providers.Verrow-b]
type = "openai"
model = "model-b"
api_key = "key-b"

[providers.Verrow-a]
type = "openai"
model = "model-a"
api_key = "key-a"

[providers.Verrow-claude]
type = "claude"
model = "claude-sonnet-4"

[providers.plain]
type = "responses"
model = "gpt-5"
base_url = "https://api.example.test/v1"
)toml");
    ProviderAccountMap accounts = account_catalog(config, plain_gateway());
    // Four entries give three accounts: the two openai entries share one, the claude entry gets
    // its own because its protocol differs, and plain keeps its own name.
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts.at("Verrow").api_key, "key-a");  // the first in name order
    EXPECT_EQ(accounts.at("Verrow").provider, "openai");
    EXPECT_EQ(accounts.at("Verrow-anthropic").provider, "anthropic");
    EXPECT_EQ(accounts.at("plain").provider, "openai-responses");
    EXPECT_EQ(accounts.at("plain").base_url, "https://api.example.test/v1");

    ModelProfileMap models = model_catalog(config, plain_gateway());
    // Only accounts are merged. Each entry keeps a profile under its full name.
    ASSERT_EQ(models.size(), 4u);
    EXPECT_EQ(models.at("Verrow-a").account, "Verrow");
    EXPECT_EQ(models.at("Verrow-b").account, "Verrow");
    EXPECT_EQ(models.at("Verrow-claude").account, "Verrow-anthropic");

    auto b = resolve(config, "Verrow-b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->model, "model-b");
    // The effect of sharing: this profile is sent with key-a although its own entry says key-b.
    EXPECT_EQ(b->api_key, "key-a");
    EXPECT_EQ(b->protocol, "openai");

    // An explicit account table replaces the one folded from legacy entries.
    ProviderAccountConfig own;
    own.provider = "verrow";
    own.api_key = Secret("own");
    // The name must equal the folded account's name exactly, since that is what the profiles point
    // to. Both the key and the address then come from this table.
    config.provider_accounts["Verrow"] = own;
    b = resolve(config, "Verrow-b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->api_key, "own");
    EXPECT_EQ(b->base_url, std::string(build::kModelGatewayBaseUrl));
}

TEST(EffortLevels, OfferedAndNamed) {
    struct Case { Levels levels; std::vector<std::string> named, offered; };
    const std::vector<std::string> all{"low", "medium", "high", "xhigh", "max"};
    // Known words are trimmed, put in lower case, stripped of repeats and sorted from low to max:
    // MAX with spaces, max and High become high, max. Unknown words are skipped. If no known word
    // is left, effort_levels is empty and offered_effort_levels returns all five, so a list with
    // only bogus behaves like no list.
    const Case cases[] = {
        {std::nullopt, {}, all},
        {Levels{std::vector<std::string>{}}, {}, all},
        {Levels{{"bogus"}}, {}, all},
        {Levels{{"xhigh", "low", "bogus"}}, {"low", "xhigh"}, {"low", "xhigh"}},
        {Levels{{" MAX ", "max", "High"}}, {"high", "max"}, {"high", "max"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(effort_levels(c.levels), c.named);
        EXPECT_EQ(offered_effort_levels(c.levels), c.offered);
    }
}

TEST(EffortLevels, ResolvedEffortIsFilteredByLevels) {
    Config config = read_ok(kConfig);
    auto legacy = resolve(config, "legacy");
    ASSERT_TRUE(legacy);
    // The comparison with the levels ignores case and padding, but the effort itself is passed on
    // as written.
    EXPECT_EQ(legacy->reasoning_effort, " High ");  // padding and case kept
    EXPECT_EQ(legacy->effort_levels(), (std::vector<std::string>{"low", "high"}));

    // fast asks for max, which is not in the new list. The effort is dropped without an error and
    // the model still resolves.
    config.models["fast"].reasoning_effort_levels = std::vector<std::string>{"low", "medium"};
    EXPECT_FALSE(resolve(config, "fast")->reasoning_effort);
    config.models["fast"].reasoning_effort = "Auto";
    // Auto is not one of the five levels, so the list does not filter it out.
    EXPECT_EQ(resolve(config, "fast")->reasoning_effort, "Auto");
}

TEST(EffortLevels, GatewayDeepSeekFlashDefaults) {
    Config config = read_ok(kConfig);
    const std::vector<std::string> high_max{"high", "max"};
    // The model name is written in mixed case and still matches. The same name through the ds
    // account, checked next, gets no list.
    EXPECT_EQ(resolve(config, "flash_gw")->reasoning_effort_levels, high_max);
    EXPECT_FALSE(resolve(config, "flash_plain")->reasoning_effort_levels);
    EXPECT_EQ(resolve(config, "flash_gw_levels")->reasoning_effort_levels,
              (std::vector<std::string>{"low"}));

    struct Case { Levels levels; std::string_view model; bool gateway; Levels want; };
    // The default needs both the gateway and the full model name: a name with -x appended gets
    // nothing. An empty list counts as no list, so it becomes high, max on the gateway and unset
    // elsewhere. A list with entries is kept.
    const Case cases[] = {
        {std::nullopt, "DEEPSEEK-V4-FLASH", true, high_max},
        {Levels{std::vector<std::string>{}}, "deepseek-v4-flash", true, high_max},
        {Levels{std::vector<std::string>{}}, "deepseek-v4-flash", false, std::nullopt},
        {std::nullopt, "deepseek-v4-flash-x", true, std::nullopt},
        {Levels{{"low"}}, "deepseek-v4-flash", true, Levels{{"low"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_effort_levels(c.levels, c.model, c.gateway), c.want) << c.model;
    }

    // A legacy entry pointed at the gateway gets the same default through the catalogue.
    Config legacy = read_ok(R"toml(
[providers.flash]
type = "openai"
model = "deepseek-v4-flash"
base_url = "https://models.verrow.dev/v1"
reasoning_effort = "low"
)toml");
    // The entry has no preset name that points to the gateway, only its base_url, so the address
    // is what decides.
    EXPECT_EQ(model_catalog(legacy, plain_gateway()).at("flash").reasoning_effort_levels, high_max);
    auto flat = find_model(legacy, "flash", EnvSnapshot{}, plain_gateway());
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->reasoning_effort_levels, high_max);
    EXPECT_FALSE(flat->reasoning_effort);  // "low" is not offered there
}

TEST(VisionGuess, ByName) {
    struct Case { std::string_view model; bool vision; };
    // Only the part after the last slash is examined, so gpt-4o/plain-chat is judged as
    // plain-chat, and org/gpt-4o/ leaves an empty name. Case is ignored. Where a word stands
    // matters too: claude-3-haiku matches, while my-claude-3, with claude in the middle, does not.
    const Case cases[] = {
        {"org/qwen2.5-VL-72b", true},
        {"anthropic/claude-3-haiku", true},
        {"my-claude-3", false},
        {"deepseek-chat", false},
        {"gpt-4o-mini", true},
        {"openai/gpt-4.1", false},
        {"Claude-Sonnet-4", true},
        {"GEMINI-2.5-pro", true},
        {"glm-4v-plus", true},
        {"glm-4.1v-thinking", true},
        {"vl-model", true},
        {"deepseek-ocr", true},
        {"llava:13b", true},
        {"qwen/QVQ-72b", true},
        {"pixtral-large", true},
        {"org/gpt-4o/", false},
        {"gpt-4o/plain-chat", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(model_name_suggests_vision(c.model), c.vision) << c.model;
}

TEST(Queries, KnownNamesVisionSettingsAndConnections) {
    Config config = read_ok(kConfig);
    // One name from [models], one from [providers] and one from both; an account name such as ds
    // is not a model.
    for (std::string_view name : {"fast", "legacy", "shared"}) EXPECT_TRUE(has_model(config, name)) << name;
    for (std::string_view name : {"ds", "nope", ""}) EXPECT_FALSE(has_model(config, name)) << name;

    EXPECT_EQ(supports_vision_setting(config, "sonnet"), false);
    // Unset is reported as unset: this query returns the setting alone, without a guess from the
    // model name.
    EXPECT_EQ(supports_vision_setting(config, "fast"), std::nullopt);
    config.providers["legacy"].supports_vision = true;
    EXPECT_EQ(supports_vision_setting(config, "legacy"), true);
    config.providers["shared"].supports_vision = true;
    EXPECT_EQ(supports_vision_setting(config, "shared"), std::nullopt);  // the models entry decides
    EXPECT_EQ(supports_vision_setting(config, "nope"), std::nullopt);

    auto env = env_of({{"DEEPSEEK_API_KEY", "ds"}, {"ANTHROPIC_API_KEY", "an"}});
    auto account = provider_connection(config, "ds", env);
    ASSERT_TRUE(account);
    // The kind of an account is its protocol, openai, while the legacy entry below reports claude,
    // the type as written. In both cases the key comes from the environment.
    EXPECT_EQ(*account, (ProviderConnection{"openai", "https://api.deepseek.com/v1", Secret("ds"), "agent/1",
                                            HeaderMap{{"x-team", "blue"}}, true}));
    auto legacy = provider_connection(config, "legacy", env);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(*legacy, (ProviderConnection{"claude", "https://claude.example.test", Secret("an"),
                                           std::nullopt, {}, false}));
    EXPECT_EQ(provider_connection(config, "odd", env)->kind, "openai");
    // An unknown preset still yields a connection, only without an address.
    EXPECT_FALSE(provider_connection(config, "odd", env)->base_url);
    EXPECT_FALSE(provider_connection(config, "fast", env));  // a model name, not an account
}

TEST(Queries, ModelChoices) {
    Config config = read_ok(kConfig);
    auto choice = model_choice(config, "legacy", EnvSnapshot{}, plain_gateway());
    ASSERT_TRUE(choice);
    // The levels are the cleaned ones: the file says low and HIGH.
    EXPECT_EQ(*choice, (ModeModelChoice{"legacy", "claude-3-haiku \u00b7 legacy", {"low", "high"}}));
    // A profile whose account is unknown gives no choice, so it cannot be offered.
    EXPECT_FALSE(model_choice(config, "broken", EnvSnapshot{}, plain_gateway()));
}

TEST(Conversions, ProviderRoundTrip) {
    // A legacy entry holds connection and model settings together, and the two conversions split
    // it. The key, address and headers go to the account; the thinking budget and retry count go
    // to the profile.
    ProviderConfig legacy;
    legacy.type = "ollama";
    legacy.model = "qwen3";
    legacy.api_key = Secret("k");
    legacy.base_url = "http://127.0.0.1:11434";
    legacy.headers = {{"x-a", "1"}};
    legacy.thinking_budget = 99;
    legacy.retry_max_attempts = 3;
    ProviderAccountConfig account = account_from_provider(legacy);
    EXPECT_EQ(account.provider, "ollama");
    EXPECT_EQ(account.api_key, "k");
    EXPECT_EQ(account.headers, legacy.headers);
    // The entry has nothing to take a display name from, so it stays unset, as does the profile's
    // rank below.
    EXPECT_FALSE(account.display_name);
    // The account name is supplied by the caller, so it must be the name under which the converted
    // account is stored, or the profile will not resolve.
    ModelProfileConfig profile = model_profile_from_provider(legacy, "acct");
    EXPECT_EQ(profile.account, "acct");
    EXPECT_EQ(profile.thinking_budget, 99u);
    EXPECT_EQ(profile.retry_max_attempts, 3u);
    EXPECT_FALSE(profile.rank);
}

}  // namespace
}  // namespace quorvel::config
