// In-place provider edits: what each operation writes, what it refuses, and every byte it leaves.
#include "config/provider_edit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/load_config.hpp"

namespace quorvel::config::provider_edit {
namespace {

namespace fs = std::filesystem;

// Runs the provider edit operations on a real config.toml in a temporary directory and compares
// the resulting text. A test puts a starting file, applies one or more edits through file(), and
// reads the bytes back with text(). Successful edits are checked for what they wrote and for the
// comments and tables they left in place, refused ones for their error and, in several tests, for
// an unchanged file. Edits build on each other within a test unless put() is called again.
class ProviderEdit : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvel-edit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    ConfigFile file() const { return ConfigFile(dir_ / "config.toml"); }
    // The temporary stream is closed at the end of the statement, so the text is on disk before an
    // edit opens the file. Binary mode keeps line endings as given.
    void put(std::string_view text) { std::ofstream(dir_ / "config.toml", std::ios::binary) << text; }
    std::string text() const {
        std::ifstream in(dir_ / "config.toml", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static ModelSelection pick(std::string model) {
        ModelSelection s;
        s.model = std::move(model);
        return s;
    }
    fs::path dir_;
};

// The shared starting file mixes an account with its model entry, a legacy provider that holds its
// own model, single quotes and comments. Tests compare against this exact text, so a change here
// alters many expectations.
constexpr std::string_view kAccounts =
    "# my accounts\n"
    "[provider_accounts.ds]\n"
    "provider = 'deepseek'   # single quotes stay\n"
    "base_url = \"https://proxy.example/v1\"\n"
    "headers = { X-Team = \"blue\" }\n"
    "\n"
    "# the old one\n"
    "[providers.legacy]\n"
    "type = \"openai\"\n"
    "model = \"gpt\"\n"
    "\n"
    "[models.\"ds/chat\"]\n"
    "account = \"ds\"\n"
    "model = \"chat\"\n";

TEST_F(ProviderEdit, AddingModelsNumbersTakenIdsOrRefusesThem) {
    put(kAccounts);
    // The model name is trimmed to chat, whose id ds/chat is already in the file, so the new entry
    // becomes ds/chat-2. The name coder is free and gets no number.
    auto added = apply_account_models(file(), "ds", {pick(" chat "), pick("coder")}, /*refuse_existing=*/false);
    ASSERT_TRUE(added) << added.error().detail;
    EXPECT_EQ(*added, (std::vector<std::string>{"ds/chat-2", "ds/coder"}));
    // Only new tables were appended; everything above is as it was.
    EXPECT_EQ(text().substr(0, kAccounts.size()), kAccounts);
    EXPECT_NE(text().find("[models.\"ds/chat-2\"]\naccount = \"ds\"\nmodel = \"chat\"\ncontext_window = 128000\n"),
              std::string::npos)
        << text();

    // The first half appended entries, so the file is put back before the refusals are compared
    // with it.
    put(kAccounts);
    // A repeat counts whether the model is already in the file or occurs twice in one request. An
    // explicit id also collides with a legacy provider name, because legacy is no model entry
    // here. A blank name and an empty list give the same error.
    const struct {
        std::vector<ModelSelection> selections;
        ProviderEditError error;
    } refusals[] = {
        {{pick("chat")}, {EditErrorKind::ModelExists, "chat"}},
        {{pick("new"), pick("new")}, {EditErrorKind::ModelExists, "new"}},
        {{[] { ModelSelection s = pick("x"); s.id = "legacy"; return s; }()}, {EditErrorKind::IdTaken, "legacy"}},
        {{pick("  ")}, {EditErrorKind::ModelEmpty, ""}},
        {{}, {EditErrorKind::ModelEmpty, ""}},
    };
    for (const auto& r : refusals) {
        auto result = apply_account_models(file(), "ds", r.selections, /*refuse_existing=*/true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), r.error);
        // A request is applied as a whole or not at all: with new given twice, not even the first
        // one is written.
        EXPECT_EQ(text(), kAccounts);
    }
}

TEST_F(ProviderEdit, KeysGoToTheAccountAndNewAccountsNeedNoHeaderLines) {
    put(kAccounts);
    ModelSelection keyed = pick("reasoner");
    // The key travels with the model selection but is stored in the account table, with the
    // surrounding spaces removed.
    keyed.api_key = "  sk-new ";
    keyed.make_default = true;
    ASSERT_TRUE(apply_account_models(file(), "ds", {keyed}, false));
    const std::string after = text();
    // Writing to the account also rewrites its provider line: the single quotes become double
    // quotes and the trailing comment is gone.
    EXPECT_NE(after.find("provider = \"deepseek\"\nbase_url = \"https://proxy.example/v1\"\n"
                         "headers = { X-Team = \"blue\" }\napi_key = \"sk-new\"\n"),
              std::string::npos)
        << after;
    // A top-level TOML key has to stand before the first table header, or it would belong to that
    // table. The default is therefore expected at offset 0, even above the opening comment.
    EXPECT_EQ(after.find("default_model = \"ds/reasoner\"\n"), 0u) << after;

    // No file at all: the account comes from its preset, with no bare section headers.
    fs::remove(dir_ / "config.toml");
    auto fresh = apply_account_models(file(), "openrouter", {pick("m")}, false);
    ASSERT_TRUE(fresh) << fresh.error().detail;
    EXPECT_EQ(text(),
              "[provider_accounts.openrouter]\nprovider = \"openrouter\"\nbase_url = \"https://openrouter.ai/api/v1\"\n\n"
              "[models.\"openrouter/m\"]\naccount = \"openrouter\"\nmodel = \"m\"\ncontext_window = 128000\n");
}

TEST_F(ProviderEdit, CreatingAccounts) {
    put(kAccounts);
    NewProviderAccount request;
    // The space becomes a hyphen and the final exclamation mark is dropped, which gives my-team.
    // The returned id is the one that was stored, so callers should use it and not the requested
    // one.
    request.id = "my team!";
    request.preset = "openai";
    request.base_url = "https://api.openai.com/v1";
    request.display_name = " Team ";
    auto created = create_provider_account(file(), request, {pick("gpt-5")});
    ASSERT_TRUE(created) << created.error().detail;
    EXPECT_EQ(created->id, "my-team");
    EXPECT_EQ(created->entry_ids, std::vector<std::string>{"my-team/gpt-5"});
    EXPECT_NE(text().find("[provider_accounts.my-team]\nprovider = \"openai\"\ndisplay_name = \"Team\"\n\n"),
              std::string::npos)
        << text();
    // The id is taken by the account just created, so it gets a number. An empty model list is
    // accepted here, unlike when models are added to an existing account.
    request.id = "my-team";
    EXPECT_EQ(create_provider_account(file(), request, {})->id, "my-team-2");

    // Starts from a deepseek request with the id x and applies one change, so each line below
    // isolates one reason for refusal. An unexpected success is turned into an error with the
    // detail "succeeded", which makes the comparison fail with a readable value.
    const auto refusal = [&](auto change) {
        NewProviderAccount r;
        r.preset = "deepseek";
        r.id = "x";
        change(r);
        auto result = create_provider_account(file(), r, {});
        return result ? ProviderEditError{EditErrorKind::WriteFailed, "succeeded"} : result.error();
    };
    EXPECT_EQ(refusal([](auto& r) { r.id = "!?"; }), (ProviderEditError{EditErrorKind::NameRules, ""}));
    // With exact_id set, a taken id is refused and not numbered. DS collides with the stored ds,
    // so the comparison ignores case, while the error repeats the id as requested.
    EXPECT_EQ(refusal([](auto& r) { r.id = "DS"; r.exact_id = true; }), (ProviderEditError{EditErrorKind::IdTaken, "DS"}));
    // An unknown preset supplies no address and the request gives none either, so there is no
    // endpoint to store.
    EXPECT_EQ(refusal([](auto& r) { r.preset = "nothing-like-it"; }), (ProviderEditError{EditErrorKind::NeedsEndpoint, ""}));
    // Existing hyphens are kept as they are, two spaces become a single hyphen, and the trailing
    // mark disappears.
    EXPECT_EQ(sanitize_account_id("a--b  c!"), "a--b-c");
}

TEST_F(ProviderEdit, HeadersKeepStoredValuesAndRefuseRepeats) {
    put(kAccounts);
    ProviderAccountUpdate update;
    update.preset = "deepseek";
    update.base_url = "https://proxy.example/v1";
    // A header without a value means keep the stored one. The lookup ignores case, so x-team finds
    // X-Team and its value blue, but the line is written with the new spelling. X-Run comes first
    // in the output although it was given second.
    update.headers = HeaderEdit{{"x-team", std::nullopt}, {"X-Run", "7"}};
    ASSERT_TRUE(update_provider_account(file(), "ds", update));
    EXPECT_NE(text().find("headers = { X-Run = \"7\", x-team = \"blue\" }\n"), std::string::npos) << text();

    // The two names differ only in case and HTTP header names ignore case, so they count as one
    // header given twice.
    update.headers = HeaderEdit{{"X-A", "1"}, {"x-a", "2"}};
    auto twice = update_provider_account(file(), "ds", update);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), (ProviderEditError{EditErrorKind::WriteFailed, "Duplicate HTTP header name"}));
    update.headers = HeaderEdit{{"x-gone", std::nullopt}};
    EXPECT_EQ(update_provider_account(file(), "ds", update).error().detail, "Cannot preserve a header that is not stored");

    // An edit that is present but empty removes the stored headers, and the whole line goes with
    // them.
    update.headers = HeaderEdit{};
    ASSERT_TRUE(update_provider_account(file(), "ds", update));
    EXPECT_EQ(text().find("headers"), std::string::npos) << text();
}

// A key is sent as a request header: one holding a line break would add a header of its own.
TEST_F(ProviderEdit, KeysWithControlCharactersAreRefusedAndNotStored) {
    put(kAccounts);
    const std::string before = text();
    ProviderAccountUpdate update;
    update.preset = "deepseek";
    update.base_url = "https://proxy.example/v1";
    for (const std::string key : {"sk-1\r\nX-Injected: 1", "sk\x01"}) {
        update.api_key = key;
        // ds is an account table and legacy an old-style provider table, so the check is exercised
        // for both kinds of entry. The error names the field and leaves out its value.
        for (const char* name : {"ds", "legacy"}) {
            if (std::string(name) == "legacy") update.preset = "openai";
            auto result = update_provider_account(file(), name, update);
            ASSERT_FALSE(result) << name;
            EXPECT_EQ(result.error().detail, "Invalid HTTP header value in `api_key`");
            EXPECT_EQ(text(), before);
        }
        update.preset = "deepseek";
    }
    // A file that holds one anyway: that entry is left out with a warning, the rest loads.
    put("[providers.p]\ntype = \"openai\"\nmodel = \"m\"\napi_key = \"sk\\r\\nX-Injected: 1\"\n"
        "[providers.q]\ntype = \"openai\"\nmodel = \"m\"\n");
    // The doubled backslashes put TOML escapes into the file. The text therefore parses, and the
    // line break exists only in the decoded key.
    auto loaded = read_config_file(dir_ / "config.toml");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->config.providers.count("p"), 0u);
    EXPECT_EQ(loaded->config.providers.count("q"), 1u);
}

TEST_F(ProviderEdit, SwitchingToOllamaDropsTheKeyAndLegacyEntriesTakeNoDisplayName) {
    put("[provider_accounts.local]\nprovider = \"openai\"\nbase_url = \"http://h/v1\"\napi_key = \"sk\"\n"
        "\n[providers.old]\ntype = \"openai\"\nmodel = \"m\"\n");
    // The update does not mention the key. Changing the preset to ollama is enough to remove it
    // from the file.
    ProviderAccountUpdate update;
    update.preset = "ollama";
    update.base_url = "http://127.0.0.1:11434";
    ASSERT_TRUE(update_provider_account(file(), "local", update));
    EXPECT_EQ(text().find("api_key"), std::string::npos) << text();
    EXPECT_NE(text().find("provider = \"ollama\"\nbase_url = \"http://127.0.0.1:11434\"\n"), std::string::npos) << text();

    update.display_name = FieldEdit<std::string>::set("Old");
    EXPECT_EQ(update_provider_account(file(), "old", update).error(),
              (ProviderEditError{EditErrorKind::LegacyDisplayName, "old"}));
    ModelProfileUpdate profile;
    profile.model = "m2";
    profile.display_name = FieldEdit<std::string>::set("Old");
    EXPECT_EQ(update_model_profile(file(), "old", profile).error(),
              (ProviderEditError{EditErrorKind::LegacyDisplayName, "old"}));
    // The empty update also lacks a preset and an address, yet the unknown name is what gets
    // reported.
    EXPECT_EQ(update_provider_account(file(), "nobody", {}).error(), (ProviderEditError{EditErrorKind::NotFound, "nobody"}));
}

TEST_F(ProviderEdit, RemovingAnAccountTakesItsModelsAndTheDefaultsThatNamedThem) {
    put("default_provider = \"ds\"\ndefault_model = \"ds/chat\"\n\n" + std::string(kAccounts) +
        "\n# closing notes stay\n");
    ASSERT_TRUE(delete_provider_account(file(), "ds"));
    // Both defaults are gone, and so is the comment directly above the account, while the comment
    // above the legacy entry stays with that entry. Only one blank line remains where the model
    // table stood.
    EXPECT_EQ(text(),
              "\n# the old one\n[providers.legacy]\ntype = \"openai\"\nmodel = \"gpt\"\n\n# closing notes stay\n");
}

TEST_F(ProviderEdit, ChangingAModelEntryKeepsItsPlaceAndComments) {
    put(kAccounts);
    ModelProfileUpdate update;
    update.model = " chat-v2 ";
    update.reasoning_effort = FieldEdit<std::string>::set("high");
    update.max_tokens = FieldEdit<std::uint64_t>::set(4096);
    update.make_default = true;
    ASSERT_TRUE(update_model_profile(file(), "ds/chat", update));
    std::string expected = "default_model = \"ds/chat\"\n\n" + std::string(kAccounts);
    // The 15 characters replaced are the model line including its newline. The search cannot hit
    // default_model or the legacy entry, because their values differ. The new keys follow the
    // model line directly, and context_window is written although the update does not set it.
    expected.replace(expected.find("model = \"chat\"\n"), 15,
                     "model = \"chat-v2\"\ncontext_window = 128000\nreasoning_effort = \"high\"\nmax_tokens = 4096\n");
    EXPECT_EQ(text(), expected);
    // The entry was made the default a moment ago, so removing it must also remove the line that
    // names it.
    ASSERT_TRUE(delete_model_profile(file(), "ds/chat"));
    EXPECT_EQ(text().find("default_model"), std::string::npos) << text();
}

}  // namespace
}  // namespace quorvel::config::provider_edit
