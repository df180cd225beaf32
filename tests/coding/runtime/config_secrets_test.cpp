// The configuration file's keys on their way back from a front end: an entry gets the running key
// only under the same name at the same address, the web search key only for the same provider.
#include "coding/runtime/config_secrets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::coding::runtime {
namespace {

// Checks how keys are taken out of a runtime configuration and put back. without_secrets makes a
// copy without them, the test edits that copy the way a front end would, and keep_running_secrets
// then fills in the running keys for entries that still name the same target. The tests build the
// running configuration anew each time and compare keys by their exposed text.
constexpr std::string_view kFileKey = "sk-h51d-file-77aa";
constexpr std::string_view kSearchKey = "sk-h51d-search-31bb";

RuntimeConfig running_with_file() {
    RuntimeConfig running;
    auto file = std::make_shared<config::Config>();
    config::ProviderAccountConfig account;
    account.provider = "openai";
    account.base_url = "https://a.example/v1";
    account.api_key = config::Secret(std::string(kFileKey));
    file->provider_accounts["acct-a"] = account;
    config::ProviderConfig legacy;
    legacy.type = "anthropic";
    legacy.api_key = config::Secret(std::string(kFileKey));
    file->providers["legacy"] = legacy;
    file->web_search.provider = "exa";
    file->web_search.api_key = config::Secret(std::string(kSearchKey));
    running.settings.config = std::move(file);
    return running;
}

// An absent key reads as "(none)", so the table below can state a missing key as plain text.
std::string key_text(const std::optional<config::Secret>& key) { return key ? key->expose() : "(none)"; }

TEST(ConfigSecrets, FileEntriesGetTheRunningKeyOnlyUnderTheSameNameAndAddress) {
    struct Case {
        const char* name;
        std::function<void(config::Config&)> edit;
        std::string account_key;
        std::string legacy_key;
        std::string search_key;
    };
    const std::string file_key(kFileKey);
    const std::string search_key(kSearchKey);
    // The four cases between the first and the last change one field each, and exactly one of the
    // three keys is lost: an account with a new base address loses its own key, while the legacy
    // entry and the web search keep theirs.
    const std::vector<Case> cases = {
        {"unchanged copy", [](config::Config&) {}, file_key, file_key, search_key},
        {"account moved to another address",
         [](config::Config& c) { c.provider_accounts["acct-a"].base_url = "https://b.example/v1"; }, "(none)", file_key,
         search_key},
        {"account of another service", [](config::Config& c) { c.provider_accounts["acct-a"].provider = "deepseek"; },
         "(none)", file_key, search_key},
        {"legacy entry of another type", [](config::Config& c) { c.providers["legacy"].type = "openai"; }, file_key,
         "(none)", search_key},
        {"another web search provider", [](config::Config& c) { c.web_search.provider = "brave"; }, file_key, file_key,
         "(none)"},
        {"keys of their own", [](config::Config& c) {
             // A key that the edited copy brings along wins over the running one. The legacy
             // entry, left without a key in the same edit, still gets the running key back.
             c.provider_accounts["acct-a"].api_key = config::Secret("sk-new");
             c.web_search.api_key = config::Secret("sk-new-search");
         },
         "sk-new", file_key, "sk-new-search"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RuntimeConfig running = running_with_file();
        RuntimeConfig next = without_secrets(running);
        // The edit goes into a new file object, because copies of a configuration share the one
        // behind the pointer.
        auto file = std::make_shared<config::Config>(*next.settings.config);
        c.edit(*file);
        next.settings.config = file;
        keep_running_secrets(running, next);
        ASSERT_TRUE(next.settings.config);
        EXPECT_EQ(key_text(next.settings.config->provider_accounts.at("acct-a").api_key), c.account_key);
        EXPECT_EQ(key_text(next.settings.config->providers.at("legacy").api_key), c.legacy_key);
        EXPECT_EQ(key_text(next.settings.config->web_search.api_key), c.search_key);
    }
}

TEST(ConfigSecrets, AnEntryUnderANewNameGetsNoKey) {
    const RuntimeConfig running = running_with_file();
    RuntimeConfig next = without_secrets(running);
    auto file = std::make_shared<config::Config>(*next.settings.config);
    // The renamed entry keeps the provider and address of the old one, so the name alone is the
    // reason it gets no key.
    file->provider_accounts["acct-renamed"] = file->provider_accounts.at("acct-a");
    file->provider_accounts.erase("acct-a");
    next.settings.config = file;
    keep_running_secrets(running, next);
    EXPECT_FALSE(next.settings.config->provider_accounts.at("acct-renamed").api_key);
    EXPECT_TRUE(running.settings.config->provider_accounts.at("acct-a").api_key) << "the running file is untouched";
}

TEST(ConfigSecrets, ProxyAddressesAreShownWithoutCredentialsAndGetThemBackOnlyUnchanged) {
    const std::string with_login = "http://alice:pw-rev51-proxy@proxy.example:3128";
    RuntimeConfig running = running_with_file();
    auto file = std::make_shared<config::Config>(*running.settings.config);
    file->network.proxy.http = with_login;
    file->network.proxy.https = "https://proxy.example:3129";
    running.settings.config = file;

    const RuntimeConfig shown = without_secrets(running);
    EXPECT_EQ(shown.settings.config->network.proxy.http, "http://proxy.example:3128");
    EXPECT_EQ(shown.settings.config->network.proxy.https, "https://proxy.example:3129");

    struct Case {
        const char* name;
        std::optional<std::string> handed_back;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"as shown", "http://proxy.example:3128", with_login},
        {"another proxy", "http://other.example:3128", "http://other.example:3128"},
        {"a login of its own", "http://bob:pw2@proxy.example:3128", "http://bob:pw2@proxy.example:3128"},
        {"no proxy", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeConfig next = without_secrets(running);
        auto edited = std::make_shared<config::Config>(*next.settings.config);
        edited->network.proxy.http = c.handed_back;
        next.settings.config = edited;
        keep_running_secrets(running, next);
        EXPECT_EQ(next.settings.config->network.proxy.http, c.kept);
        EXPECT_EQ(next.settings.config->network.proxy.https, "https://proxy.example:3129");
    }
}

constexpr std::string_view kHeaderSecret = "hdr-rev51-secret-5c1e";

RuntimeConfig running_with_headers() {
    RuntimeConfig running = running_with_file();
    auto file = std::make_shared<config::Config>(*running.settings.config);
    file->provider_accounts.at("acct-a").headers["x-team-token"] = std::string(kHeaderSecret);
    file->providers.at("legacy").headers["x-team-token"] = std::string(kHeaderSecret);
    running.settings.config = std::move(file);
    config::ResolvedModel model;
    model.account = "acct-a";
    model.provider = "openai";
    model.model = "m-one";
    model.base_url = "https://a.example/v1";
    model.api_key = config::Secret(std::string(kFileKey));
    model.headers["x-team-token"] = std::string(kHeaderSecret);
    running.settings.model = model;
    return running;
}

TEST(ConfigSecrets, HeaderValuesLeaveWithoutTheirValueAndComeBackOnlyToTheSameAccount) {
    const RuntimeConfig running = running_with_headers();
    const RuntimeConfig shown = without_secrets(running);
    ASSERT_TRUE(shown.settings.model && shown.settings.config);
    for (const config::HeaderMap* headers : {&shown.settings.model->headers,
                                             &shown.settings.config->provider_accounts.at("acct-a").headers,
                                             &shown.settings.config->providers.at("legacy").headers}) {
        ASSERT_EQ(headers->size(), 1u) << "the names stay";
        EXPECT_EQ(headers->at("x-team-token"), "");
    }

    struct Case {
        const char* name;
        std::function<void(RuntimeConfig&, config::Config&)> edit;
        std::string model_value;
        std::string account_value;
    };
    const std::string secret(kHeaderSecret);
    const std::vector<Case> cases = {
        {"unchanged copy", [](RuntimeConfig&, config::Config&) {}, secret, secret},
        {"model and account at another address",
         [](RuntimeConfig& r, config::Config& c) {
             r.settings.model->base_url = "https://b.example/v1";
             c.provider_accounts["acct-a"].base_url = "https://b.example/v1";
         },
         "", ""},
        {"model of another account", [](RuntimeConfig& r, config::Config&) { r.settings.model->account = "acct-b"; },
         "", secret},
        {"values of their own",
         [](RuntimeConfig& r, config::Config& c) {
             r.settings.model->headers["x-team-token"] = "own";
             c.provider_accounts["acct-a"].headers["x-team-token"] = "own";
         },
         "own", "own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeConfig next = without_secrets(running);
        auto file = std::make_shared<config::Config>(*next.settings.config);
        c.edit(next, *file);
        next.settings.config = file;
        keep_running_secrets(running, next);
        EXPECT_EQ(next.settings.model->headers.at("x-team-token"), c.model_value);
        EXPECT_EQ(next.settings.config->provider_accounts.at("acct-a").headers.at("x-team-token"), c.account_value);
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
