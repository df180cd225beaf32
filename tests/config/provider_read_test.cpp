// Reading [providers.*], [provider_accounts.*] and [models.*] entries and their headers.
#include <gtest/gtest.h>

#include "config_test_support.hpp"

namespace quorvel::config {
namespace {

using Keys = std::vector<std::string>;

// Feeds small TOML texts to the strict config reader and checks the records it builds or the one
// error it reports. Successful reads pin defaults, numeric limits and the lower-casing of header
// names. Failed reads pin both the message and the key path, since the two together tell the user
// where to look. Further tests make sure that displayed errors do not reveal credentials, and that
// an entry can also be given as an array of its fields in order.
TEST(ProviderRead, MinimalEntryDefaults) {
    // pricing is not a key of the record, so it is ignored and not refused.
    Config c = read_ok("[providers.p]\ntype = \"openai\"\nmodel = \"gpt\"\npricing = { input = 1 }\n");
    ASSERT_EQ(c.providers.size(), 1u);
    const ProviderConfig& p = c.providers.at("p");
    ProviderConfig want;
    want.type = "openai";
    want.model = "gpt";
    // Comparing the whole record also catches a field that was filled without being in the text,
    // which checks of single fields would miss.
    EXPECT_EQ(p, want);
    EXPECT_EQ(p.context_window, 128000u);
    EXPECT_FALSE(p.skip_tls_verify);
    EXPECT_TRUE(p.headers.empty());
}

TEST(ProviderRead, EveryKey) {
    // The numbers sit on the edges of their types: 18446744073709551615 is 2^64 - 1 and 4294967295
    // is 2^32 - 1.
    Config c = read_ok(R"(
[providers."My Provider"]
type = "claude"
api_key = "  ${KEY}  "
model = "m"
base_url = "not parsed"
system_prompt = "sp"
supports_vision = true
user_agent = "ua/1"
context_window = 0
max_tokens = 18446744073709551615
thinking_type = "enabled"
thinking_keep = "all"
reasoning_history = " Include "
reasoning_effort = "High"
reasoning_effort_levels = []
thinking_enabled = false
thinking_budget = 4294967295
skip_tls_verify = true
capable_model = -5
retry_max_attempts = 0
[providers."My Provider".headers]
X-Trace = "1"
)");
    const ProviderConfig& p = c.providers.at("My Provider");
    EXPECT_EQ(p.type, "claude");
    // Reading neither expands the variable nor trims the spaces. Code that uses the record has to
    // expect the text exactly as it stands in the file.
    EXPECT_EQ(p.api_key, "  ${KEY}  ");
    EXPECT_EQ(p.base_url, "not parsed");
    EXPECT_EQ(p.system_prompt, "sp");
    EXPECT_EQ(p.supports_vision, true);
    EXPECT_EQ(p.user_agent, "ua/1");
    // An explicit zero is kept and not replaced by the default of 128000.
    EXPECT_EQ(p.context_window, 0u);
    EXPECT_EQ(p.max_tokens, 18446744073709551615u);
    EXPECT_EQ(p.thinking_type, "enabled");
    EXPECT_EQ(p.thinking_keep, "all");
    EXPECT_EQ(p.reasoning_history, " Include ");
    EXPECT_EQ(p.reasoning_effort, "High");
    EXPECT_EQ(p.reasoning_effort_levels, std::vector<std::string>{});
    EXPECT_EQ(p.thinking_enabled, false);
    EXPECT_EQ(p.thinking_budget, 4294967295u);
    EXPECT_TRUE(p.skip_tls_verify);
    EXPECT_EQ(p.capable_model, -5);
    EXPECT_EQ(p.retry_max_attempts, 0u);
    // Header names are stored in lower case, so lookups in the map must use lower-case names.
    EXPECT_EQ(p.headers, (HeaderMap{{"x-trace", "1"}}));
    EXPECT_FALSE(p.ephemeral);
}

TEST(ProviderRead, FailureTable) {
    struct Bad { std::string body; std::string message; Keys keys; };
    // The key path ends at the entry when a field is missing and at the field when its value is
    // wrong. For a list, the path stops at the list and does not give the index of the bad
    // element. Values one past a limit are refused and not wrapped: 4294967296 is 2^32 and
    // 9223372036854775808 is 2^63. With both type and model wrong, model is reported, although
    // type stands first in the text.
    const Bad bad[] = {
        {"", "missing field `type`", {"providers", "p"}},
        {"type = \"openai\"", "missing field `model`", {"providers", "p"}},
        {"model = \"m\"", "missing field `type`", {"providers", "p"}},
        {"type = \"o\"\nmodel = \"m\"\ncontext_window = -1", "invalid value: integer `-1`, expected usize",
         {"providers", "p", "context_window"}},
        {"type = \"o\"\nmodel = \"m\"\ncontext_window = 128000.0",
         "invalid type: floating point `128000.0`, expected usize", {"providers", "p", "context_window"}},
        {"type = \"o\"\nmodel = \"m\"\nthinking_budget = 4294967296",
         "invalid value: integer `4294967296`, expected u32", {"providers", "p", "thinking_budget"}},
        {"type = \"o\"\nmodel = \"m\"\ncapable_model = 9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64", {"providers", "p", "capable_model"}},
        {"type = \"o\"\nmodel = \"m\"\nreasoning_effort_levels = \"high\"",
         "invalid type: string \"high\", expected a sequence", {"providers", "p", "reasoning_effort_levels"}},
        {"type = \"o\"\nmodel = \"m\"\nreasoning_effort_levels = [\"low\", 2]",
         "invalid type: integer `2`, expected a string", {"providers", "p", "reasoning_effort_levels"}},
        {"type = \"o\"\nmodel = \"m\"\nskip_tls_verify = \"true\"",
         "invalid type: string \"true\", expected a boolean", {"providers", "p", "skip_tls_verify"}},
        {"type = 1\nmodel = 2", "invalid type: integer `2`, expected a string", {"providers", "p", "model"}},
        // The user agent is sent as a header: a line break would add a header of the file's choosing.
        {"type = \"o\"\nmodel = \"m\"\nuser_agent = \"ua\\r\\nX-Injected: 1\"", "Invalid HTTP header value",
         {"providers", "p", "user_agent"}},
    };
    for (const auto& b : bad) {
        // The body goes below the table header, so an empty body still creates the entry p and
        // makes the missing field an error.
        auto e = read_err("[providers.p]\n" + b.body + "\n");
        EXPECT_EQ(e.message, b.message) << b.body;
        EXPECT_EQ(e.keys, b.keys) << b.body;
    }
}

TEST(ProviderRead, FaultInSecondEntryFailsWholeRead) {
    // Entry a is complete, but the strict read gives no partial result: the first broken entry
    // ends it, and the path names that entry.
    auto e = read_err(R"(
[providers.a]
type = "openai"
model = "m"
[providers.b]
type = "openai"
)");
    EXPECT_EQ(e.keys, (Keys{"providers", "b"}));
    EXPECT_EQ(e.message, "missing field `model`");
}

TEST(ProviderRead, NamesDifferingInCaseAreTwoEntries) {
    Config c = read_ok("[providers.A]\ntype = \"x\"\nmodel = \"m\"\n[providers.a]\ntype = \"y\"\nmodel = \"m\"\n");
    EXPECT_EQ(c.providers.size(), 2u);
    EXPECT_EQ(c.providers.at("A").type, "x");
}

TEST(ProviderRead, ArrayAndDateTimeForms) {
    // The length in the message is the position where a required field was not found, not the size
    // of the array. With one element, the absent api_key at position 1 is tolerated and the read
    // stops at model, position 2, hence "invalid length 2" for one element as well as for two.
    struct Case { std::string value; std::string message; };
    const Case bad[] = {
        {"[]", "invalid length 0, expected struct ProviderConfig with 20 elements"},
        {"[\"openai\"]", "invalid length 2, expected struct ProviderConfig with 20 elements"},
        {"[\"openai\", \"k\"]", "invalid length 2, expected struct ProviderConfig with 20 elements"},
        {"1979-05-27", "missing field `type`"},
        {"\"x\"", "invalid type: string \"x\", expected struct ProviderConfig"},
    };
    for (const auto& b : bad) {
        auto e = read_err("[providers]\np = " + b.value + "\n");
        EXPECT_EQ(e.message, b.message) << b.value;
        EXPECT_EQ(e.keys, (Keys{"providers", "p"})) << b.value;
    }
    // Three elements reach model, the last required field, so the remaining fields take their
    // defaults.
    Config c = read_ok("[providers]\np = [\"openai\", \"k\", \"m\"]\n");
    EXPECT_EQ(c.providers.at("p").model, "m");
    EXPECT_EQ(c.providers.at("p").context_window, 128000u);

    // A date in place of the whole table is refused with the message for a single entry, whereas a
    // date in place of one entry counts as an entry without a type.
    auto dt = read_err("providers = 1979-05-27\n");
    EXPECT_EQ(dt.message, "invalid type: string \"1979-05-27\", expected struct ProviderConfig");
}

TEST(HeadersRead, AcceptAndRefuseTable) {
    struct Case { std::string headers; std::optional<HeaderMap> want; std::string message; };
    // Values may be empty and may hold a tab or non-ASCII bytes, but not a line feed or DEL. Names
    // are stricter: an empty name, a space, a colon or a non-ASCII letter is refused. Names
    // differing only in case become the same once lowered, so the second one is a duplicate.
    const Case cases[] = {
        {"X-Trace = \"1\"", HeaderMap{{"x-trace", "1"}}, ""},
        {"Authorization = \"Bearer t\"\nContent-Type = \"a/b\"",
         HeaderMap{{"authorization", "Bearer t"}, {"content-type", "a/b"}}, ""},
        {"X-Tab = \"a\\tb\"\nX-Empty = \"\"\nX-Utf = \"caf\xc3\xa9\"",
         HeaderMap{{"x-tab", "a\tb"}, {"x-empty", ""}, {"x-utf", "caf\xc3\xa9"}}, ""},
        {"Host = \"h\"", std::nullopt, "Transport and proxy headers cannot be overridden"},
        {"Content-Length = \"1\"", std::nullopt, "Transport and proxy headers cannot be overridden"},
        {"X-A = \"1\"\nx-a = \"2\"", std::nullopt, "Duplicate HTTP header name"},
        {"\"X B\" = \"1\"", std::nullopt, "Invalid HTTP header name"},
        {"\"X:B\" = \"1\"", std::nullopt, "Invalid HTTP header name"},
        {"\"\" = \"1\"", std::nullopt, "Invalid HTTP header name"},
        {"\"X-\xc3\xa4\" = \"1\"", std::nullopt, "Invalid HTTP header name"},
        {"X-Lf = \"a\\nb\"", std::nullopt, "Invalid HTTP header value"},
        {"X-Del = \"a\\u007f\"", std::nullopt, "Invalid HTTP header value"},
        // Byte order of the names as written: "Host" sorts before "a b".
        {"\"a b\" = \"1\"\nHost = \"h\"", std::nullopt, "Transport and proxy headers cannot be overridden"},
        // Kinds are checked before any name.
        {"\"a b\" = \"1\"\nz = 1", std::nullopt, "invalid type: integer, expected a string"},
    };
    for (const auto& c : cases) {
        // The headers table comes last because keys written after its header would belong to it
        // and no longer to the provider.
        std::string text = "[providers.p]\ntype = \"o\"\nmodel = \"m\"\n[providers.p.headers]\n" + c.headers + "\n";
        if (c.want) {
            EXPECT_EQ(read_ok(text).providers.at("p").headers, *c.want) << c.headers;
            continue;
        }
        auto e = read_err(text);
        EXPECT_EQ(e.message, c.message) << c.headers;
        // The slice below takes three elements, so a shorter path has to stop the test first. Only
        // these three are compared, which leaves open whether the path goes on to the header name.
        ASSERT_GE(e.keys.size(), 3u);
        EXPECT_EQ((Keys{e.keys.begin(), e.keys.begin() + 3}), (Keys{"providers", "p", "headers"}));
    }
    // Elsewhere a wrong type is reported with the value in quotes. For headers only the kind is
    // named, since the string may well be a credential.
    auto not_map = read_err("[providers.p]\ntype = \"o\"\nmodel = \"m\"\nheaders = \"Bearer sk-secret\"\n");
    EXPECT_EQ(not_map.message, "invalid type: string, expected a map");
}

TEST(HeadersRead, SecretsNeverShownInErrors) {
    // This text has two errors. The one in api_key is reported, though it stands below the
    // headers, so the header message needs a text of its own further down.
    const std::string text =
        "[providers.p]\ntype = \"o\"\nmodel = \"m\"\n"
        "headers = { Authorization = \"Bearer sk-live-123\\n\" }\n"
        "api_key = [\"sk-live-456\"]\n";
    auto e = read_err(text);
    EXPECT_EQ(e.message, "invalid type: sequence, expected a string");
    auto h = read_err("[providers.p]\ntype = \"o\"\nmodel = \"m\"\n"
                      "headers = { Authorization = \"Bearer sk-live-123\\n\" }\n");
    EXPECT_EQ(h.message, "Invalid HTTP header value");
    // display() adds the source line to the message, so a check of the message alone would not
    // show whether the credential leaks.
    std::string shown = h.display();
    EXPECT_EQ(shown.find("sk-live"), std::string::npos) << shown;
    // The line is shown with the credential masked, so the place is plain to see.
    EXPECT_NE(shown.find("headers = { Authorization = \"****"), std::string::npos) << shown;
    // A number in the key field is treated like a string there: the message leaves the value out,
    // unlike the "integer `2`" reported for model.
    auto n = read_err("[providers.p]\ntype = \"o\"\nmodel = \"m\"\napi_key = 12345\n");
    EXPECT_EQ(n.message, "invalid type: integer, expected a string");
    EXPECT_EQ(n.display().find("12345"), std::string::npos);
}

TEST(AccountRead, DefaultsAndFailures) {
    // An account has no model field, so that key is ignored. The names acc and Acc differ only in
    // case and stay two accounts.
    Config c = read_ok("[provider_accounts.acc]\nprovider = \"deepseek\"\nmodel = \"ignored\"\n"
                       "[provider_accounts.Acc]\nprovider = \"x\"\nenterprise_url = \"e\"\n"
                       "skip_tls_verify = true\nheaders = { X-Org = \"o\" }\n");
    ASSERT_EQ(c.provider_accounts.size(), 2u);
    ProviderAccountConfig want;
    want.provider = "deepseek";
    EXPECT_EQ(c.provider_accounts.at("acc"), want);
    const auto& other = c.provider_accounts.at("Acc");
    EXPECT_EQ(other.enterprise_url, "e");
    EXPECT_TRUE(other.skip_tls_verify);
    EXPECT_EQ(other.headers, (HeaderMap{{"x-org", "o"}}));

    struct Bad { std::string text; std::string message; Keys keys; };
    // Accounts go through the same header checks as providers, and an array or a date in place of
    // an entry is refused in the same way. The table as a whole must be a map; for an array there,
    // the path stops at provider_accounts because no entry name exists yet.
    const Bad bad[] = {
        {"[provider_accounts.a]\n", "missing field `provider`", {"provider_accounts", "a"}},
        {"[provider_accounts.a]\nprovider = \"p\"\n[provider_accounts.a.headers]\nUpgrade = \"x\"\n",
         "Transport and proxy headers cannot be overridden", {"provider_accounts", "a", "headers"}},
        {"provider_accounts = [1]\n", "invalid type: sequence, expected a map", {"provider_accounts"}},
        {"[provider_accounts]\na = 1979-05-27\n", "missing field `provider`", {"provider_accounts", "a"}},
        {"[provider_accounts]\na = []\n",
         "invalid length 0, expected struct ProviderAccountConfig with 8 elements", {"provider_accounts", "a"}},
        {"[provider_accounts]\na = true\n", "invalid type: boolean `true`, expected struct ProviderAccountConfig",
         {"provider_accounts", "a"}},
        {"[provider_accounts.a]\nprovider = \"p\"\nuser_agent = \"ua\\nX-Injected: 1\"\n", "Invalid HTTP header value",
         {"provider_accounts", "a", "user_agent"}},
    };
    for (const auto& b : bad) {
        auto e = read_err(b.text);
        EXPECT_EQ(e.message, b.message) << b.text;
        EXPECT_EQ(e.keys, b.keys) << b.text;
    }
}

TEST(ModelProfileRead, DefaultsAndFailures) {
    // The account named here does not exist, and reading does not check that. base_url and headers
    // are not fields of a model entry, so even values of the wrong type are ignored, while the
    // same keys in a provider would be checked.
    Config c = read_ok("[models.gpt]\naccount = \"nowhere\"\nmodel = \"gpt-5\"\nbase_url = 3\n"
                       "headers = [1]\nrank = 0\ncapable_model = -1\norigin = \"o\"\nnote = \"n\"\n");
    const ModelProfileConfig& m = c.models.at("gpt");
    EXPECT_EQ(m.account, "nowhere");
    EXPECT_EQ(m.context_window, 128000u);
    EXPECT_EQ(m.rank, 0u);
    EXPECT_EQ(m.capable_model, -1);
    EXPECT_EQ(m.origin, "o");
    EXPECT_EQ(m.note, "n");
    // Optional fields that the text leaves out stay unset, so a caller can tell them apart from a
    // value such as rank = 0.
    EXPECT_FALSE(m.display_name || m.max_tokens || m.retry_max_attempts);

    // The first two positions are account and model, the only required fields, so two elements are
    // enough for a full entry.
    Config arr = read_ok("[models]\nm = [\"acc\", \"id\"]\n");
    EXPECT_EQ(arr.models.at("m").account, "acc");
    EXPECT_EQ(arr.models.at("m").model, "id");
    EXPECT_EQ(arr.models.at("m").context_window, 128000u);

    struct Bad { std::string text; std::string message; Keys keys; };
    // When both required fields are missing, account is named first. An array with only the
    // account fails at position 1, where model should stand.
    const Bad bad[] = {
        {"[models.m]\n", "missing field `account`", {"models", "m"}},
        {"[models.m]\naccount = \"a\"\n", "missing field `model`", {"models", "m"}},
        {"[models.m]\nmodel = \"a\"\n", "missing field `account`", {"models", "m"}},
        {"[models.m]\naccount = \"a\"\nmodel = \"b\"\nrank = -1\n", "invalid value: integer `-1`, expected u32",
         {"models", "m", "rank"}},
        {"[models]\nm = [\"a\"]\n", "invalid length 1, expected struct ModelProfileConfig with 19 elements",
         {"models", "m"}},
        {"[models]\nm = []\n", "invalid length 0, expected struct ModelProfileConfig with 19 elements",
         {"models", "m"}},
        {"[models]\nm = 1979-05-27\n", "missing field `account`", {"models", "m"}},
        {"[models]\nm = 2\n", "invalid type: integer `2`, expected struct ModelProfileConfig", {"models", "m"}},
    };
    for (const auto& b : bad) {
        auto e = read_err(b.text);
        EXPECT_EQ(e.message, b.message) << b.text;
        EXPECT_EQ(e.keys, b.keys) << b.text;
    }
}

}  // namespace
}  // namespace quorvel::config

namespace quorvel::config {
namespace {

TEST(SecretContext, SyntaxErrorsOnCredentialLinesShowThePathOnly) {
    // The three texts break in different places: a string that is not closed, extra text after a
    // complete value, and a key given twice. In each, the line the parser would point at can hold
    // the credential.
    const std::string_view texts[] = {
        "[providers.p]\napi_key = \"sk-abc\nmodel = 1\n",
        "[providers.p.headers]\nAuthorization = \"Bearer sk-abc\" junk\n",
        "[provider_accounts.a]\napi_key = \"sk-abc\"\napi_key = \"sk-abc\"\n",
    };
    for (auto text : texts) {
        auto e = read_err(text);
        std::string shown = e.display();
        EXPECT_EQ(shown.find("sk-abc"), std::string::npos) << shown;
        // The same text also goes through a second entry point, whose returned string is searched
        // too, so both ways of reporting are covered.
        auto lenient = parse_config_text_for_test(text);
        EXPECT_EQ(lenient.find("sk-abc"), std::string::npos) << lenient;
    }
}

}  // namespace
}  // namespace quorvel::config

namespace quorvel::config {
namespace {

TEST(ProviderRead, ArrayFormByPositionWithHeadersAndExtras) {
    // type, api_key, model, base_url, system_prompt, supports_vision, user_agent, headers,
    // context_window, then 12 more than the record has (ignored).
    Config c = read_ok(
        "[providers]\np = [\"openai\", \"k\", \"m\", \"u\", \"s\", true, \"ua\", { X-A = \"1\" }, 7,"
        " 1, \"t\", \"k\", \"h\", \"e\", [], false, 2, true, -1, 3, \"extra\", 99]\n");
    const ProviderConfig& p = c.providers.at("p");
    EXPECT_EQ(p.user_agent, "ua");
    EXPECT_EQ(p.headers, (HeaderMap{{"x-a", "1"}}));
    EXPECT_EQ(p.context_window, 7u);
    // These last three checks read positions 18 to 20, so a field added, removed or moved earlier
    // in the order would shift them and fail here.
    EXPECT_TRUE(p.skip_tls_verify);
    EXPECT_EQ(p.capable_model, -1);
    EXPECT_EQ(p.retry_max_attempts, 3u);

    auto e = read_err("[providers]\np = [\"openai\", \"k\", \"m\", \"u\", \"s\", true, \"ua\", { Host = \"sk-9\" }]\n");
    EXPECT_EQ(e.message, "Transport and proxy headers cannot be overridden");
    // In the array form a field has no key, so the path ends at the entry, whereas the table form
    // continues to headers.
    EXPECT_EQ(e.keys, (Keys{"providers", "p"}));
    // The value still has to be hidden, although no header key path marks the line as holding a
    // credential.
    EXPECT_EQ(e.display().find("sk-9"), std::string::npos) << e.display();
}

}  // namespace
}  // namespace quorvel::config
