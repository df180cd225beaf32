// The configuration file's keys on their way back from a front end: an entry gets the running key
// only under the same name at the same address, the web search key only for the same provider.
#include "coding/runtime/config_secrets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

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

}  // namespace
}  // namespace quorvel::coding::runtime
