// The model rows: mount failures with their texts, the back end each row fills `llm` with, and
// the self-description it leaves under `model`.
#include "harness/plugins/model_rows.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "capabilities/provider/llm_seam.hpp"
#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "fixture.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/replay_model.hpp"
#include "harness/request_inputs.hpp"
#include "plexus/row_tree.hpp"
#include "support/env_of.hpp"

namespace quorvel::harness::llm {
namespace {

using testing::config_of;
using testing::run_async;

class ModelRowMount : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvel-model-rows-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        user_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(user_); }

    void fill_dirs() {
        auto dirs = std::make_shared<config::ProductDirs>();
        dirs->user_data_dir = user_;
        ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(root_, dirs));
    }
    void fill_operations() {
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Operations>(root_, std::make_shared<plexus::OperationsRegistry>()));
    }
    ModelRowEnv outside() {
        return ModelRowEnv{&env_, [this](std::string_view line) { printed_ += line; }};
    }
    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, const plexus::RowConfig& config = {}) {
        return run_async(row->mount(root_, config));
    }
    capabilities::provider::ProviderPtr llm() const {
        auto seam = service::lookup_llm(root_.core(), root_.realm());
        return seam ? seam->backend() : nullptr;
    }
    std::shared_ptr<capabilities::provider::openai_compat::OpenAiCompatProvider> adapter() const {
        return std::dynamic_pointer_cast<capabilities::provider::openai_compat::OpenAiCompatProvider>(llm());
    }
    std::string model_description() const {
        auto texts = operations::collect(root_, DescriptionKind::Knob);
        EXPECT_EQ(texts.size(), 1u);
        return texts.empty() ? std::string() : texts.front();
    }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = text.find('\n', start);
            out.push_back(text.substr(start, nl - start));
            if (nl == std::string::npos) return out;
            start = nl + 1;
        }
    }
    void write_config(const std::filesystem::path& path, const std::string& model, const std::string& extra = "") {
        std::ofstream(path) << "default_model = \"main\"\n[provider_accounts.work]\nprovider = \"openai-compatible\"\n"
                               "base_url = \"http://work.test/v1\"\napi_key = \"sk-work\"\n[models.main]\n"
                               "account = \"work\"\nmodel = \"" + model + "\"\n" + extra;
    }

    plexus::App app_ = plexus::context::new_root_context({}, {});
    plexus::Context root_ = app_.root_context();
    std::filesystem::path user_;
    EnvSnapshot env_ = EnvSnapshot::from_map(
        {{"QUORVEL_BASE_URL", "http://env.test/v1"}, {"QUORVEL_MODEL", "env-model"}, {"QUORVEL_API_KEY", "sk-env"}});
    std::string printed_;
};

TEST_F(ModelRowMount, FailuresLeaveLlmUnfilledWithTheirText) {
    struct Case {
        const char* name;
        int row;  // 0 llm-quorvel-config, 1 llm-openai-compat, 2 llm-replay
        std::optional<std::string> config;
        bool dirs;
        EnvSnapshot::Map env;
        std::string error;  // `{user}` stands for the user tree
        bool prefix_only = false;
    };
    const std::string missing_help =
        " does not exist.\n  - run Quorvel once to configure a provider, or\n  - patch the `llm` row to "
        "`llm-openai-compat` and set QUORVEL_BASE_URL / QUORVEL_MODEL / QUORVEL_API_KEY, or\n  - add --offline for a "
        "scripted model that needs no key";
    const Case cases[] = {
        {"openai-compat without any configuration", 1, std::nullopt, true, {},
         "bad config: invalid type: unit value, expected struct OpenAiCompatRow"},
        {"openai-compat with a window that is not a number", 1, "context_window = \"big\"", true, {}, "bad config: ",
         true},
        {"openai-compat before product-dirs", 1, "", false, {}, "the `product-dirs` seam must be filled first"},
        {"openai-compat with an incomplete environment", 1, "", true, {{"QUORVEL_MODEL", "m"}},
         "this row needs QUORVEL_BASE_URL, QUORVEL_API_KEY.\n", true},
        {"openai-compat with its own fields and its key variable unset", 1,
         "base_url = \"http://row.test\"\nmodel = \"m\"\napi_key_env = \"ROW_KEY\"", true, {},
         "this row needs ROW_KEY (the key for its endpoint)"},
        {"quorvel-config with no config.toml", 0, std::nullopt, true, {}, "{user}/config.toml" + missing_help},
        {"quorvel-config whose path names a missing file", 0, "path = \"{user}/other.toml\"", true, {},
         "{user}/other.toml" + missing_help},
        {"quorvel-config before product-dirs", 0, std::nullopt, false, {}, "the `product-dirs` seam must be filled first"},
        {"quorvel-config with an unknown key type", 0, "model = 3", true, {}, "bad config: ", true},
        {"replay with a call that has no name", 2, "script = [{ calls = [{ args = 1 }] }]", true, {}, "bad config: ",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto replace_user = [&](std::string text) {
            for (std::size_t at; (at = text.find("{user}")) != std::string::npos;) text.replace(at, 6, user_.string());
            return text;
        };
        plexus::App app = plexus::context::new_root_context({}, {});
        plexus::Context root = app.root_context();
        if (c.dirs) {
            auto dirs = std::make_shared<config::ProductDirs>();
            dirs->user_data_dir = user_;
            ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(root, dirs));
        }
        const EnvSnapshot env = EnvSnapshot::from_map(c.env);
        const ModelRowEnv outside{&env, [](std::string_view) {}};
        std::shared_ptr<plexus::Plugin> row = c.row == 0   ? quorvel_config_row(outside)
                                              : c.row == 1 ? openai_compat_row(outside)
                                                           : replay_row();
        plexus::RowConfig config = c.config ? config_of(replace_user(*c.config)) : plexus::RowConfig();
        auto mounted = run_async(row->mount(root, config));
        ASSERT_FALSE(mounted);
        const std::string want = replace_user(c.error);
        if (c.prefix_only) {
            EXPECT_TRUE(mounted.error().to_string().starts_with(want)) << mounted.error().to_string();
        } else {
            EXPECT_EQ(mounted.error().to_string(), want);
        }
        EXPECT_FALSE(service::lookup_llm(root.core(), root.realm()));
    }
}

TEST_F(ModelRowMount, ASecondModelRowFindsLlmTaken) {
    fill_dirs();
    ASSERT_TRUE(mount(replay_row()));
    auto second = mount(openai_compat_row(outside()), config_of(""));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().to_string().starts_with("service `llm` is already provided by ")) << second.error().to_string();
    EXPECT_EQ(llm()->model(), "replay");
}

TEST_F(ModelRowMount, ReplayDescribesItsScriptAndWindow) {
    fill_operations();
    ASSERT_TRUE(mount(replay_row()));
    EXPECT_EQ(model_description(),
              "MODEL. There is no model. The `llm` row is `llm-replay`, a scripted stand-in with 0 canned answer(s) and "
              "no network — used by `--offline` and by every test. Nothing you say reaches a provider.\n"
              "Context window: 128000 tokens (the built-in default, because this row states no `context_window`). "
              "Auto-compaction fires as a fraction of this window, so a window smaller than the model's real one "
              "compacts early and a larger one overruns the provider.\n"
              "To talk to a real one, restart without `--offline`, or with `--env-model` plus QUORVEL_BASE_URL / "
              "QUORVEL_MODEL / QUORVEL_API_KEY.");
    EXPECT_EQ(llm()->context_window(), 128000u);
    EXPECT_FALSE(llm()->supports_vision());

    plexus::App other = plexus::context::new_root_context({}, {});
    plexus::Context root = other.root_context();
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, std::make_shared<plexus::OperationsRegistry>()));
    ASSERT_TRUE(run_async(replay_row()->mount(
        root, config_of("script = [{ text = \"a\" }, { text = \"b\" }, { text = \"c\" }]\ncontext_window = 4096\n"
                        "supports_vision = true\neffort_levels = [\"low\", \"high\"]"))));
    const auto texts = operations::collect(root, DescriptionKind::Knob);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("a scripted stand-in with 3 canned answer(s)"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("Context window: 4096 tokens (stated on the `llm` row)."), std::string::npos) << texts[0];
    auto model = service::lookup_llm(root.core(), root.realm())->backend();
    EXPECT_EQ(model->context_window(), 4096u);
    EXPECT_TRUE(model->supports_vision());
    EXPECT_EQ(model->reasoning_effort_levels(), (std::vector<std::string>{"low", "high"}));
}

TEST_F(ModelRowMount, UtilityReplayFillsTheSideCallSeamWithoutVisionOrEfforts) {
    ASSERT_TRUE(mount(utility_replay_row(), config_of("script = [{ text = \"t\" }]\nsupports_vision = true\n"
                                                      "effort_levels = [\"low\"]")));
    EXPECT_FALSE(llm());
    auto side = service::lookup_llm_utility(root_.core(), root_.realm());
    ASSERT_TRUE(side && side->backend());
    EXPECT_EQ(side->backend()->model(), "replay");
    EXPECT_FALSE(side->backend()->supports_vision());
    EXPECT_TRUE(side->backend()->reasoning_effort_levels().empty());
    EXPECT_EQ(side->backend()->context_window(), 128000u);
}

TEST_F(ModelRowMount, OpenAiCompatFromTheEnvironmentOrItsOwnFields) {
    struct Case {
        const char* name;
        std::string config;
        EnvSnapshot::Map extra_env;
        std::string model, base_url, key, key_name, window_source;
        std::uint32_t window;
    };
    const std::string fallback = std::string(kWindowFallback);
    const Case cases[] = {
        {"empty table: the environment", "", {}, "env-model", "http://env.test/v1", "sk-env", "QUORVEL_API_KEY",
         fallback, 128000},
        {"a base URL without a model is ignored", "base_url = \"http://row.test\"", {}, "env-model",
         "http://env.test/v1", "sk-env", "QUORVEL_API_KEY", fallback, 128000},
        {"its own fields, a key variable and a window",
         "base_url = \"http://row.test\"\nmodel = \"row-model\"\napi_key_env = \"ROW_KEY\"\ncontext_window = 32000",
         {{"ROW_KEY", "sk-row"}}, "row-model", "http://row.test", "sk-row", "ROW_KEY", std::string(kWindowStated),
         32000},
        {"environment with another key variable", "api_key_env = \"ROW_KEY\"", {{"ROW_KEY", "sk-row"}}, "env-model",
         "http://env.test/v1", "sk-row", "ROW_KEY", fallback, 128000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plexus::App app = plexus::context::new_root_context({}, {});
        plexus::Context root = app.root_context();
        auto dirs = std::make_shared<config::ProductDirs>();
        dirs->user_data_dir = user_;
        ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(root, dirs));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, std::make_shared<plexus::OperationsRegistry>()));
        EnvSnapshot::Map vars = env_.vars();
        for (const auto& [k, v] : c.extra_env) vars[k] = v;
        const EnvSnapshot env = EnvSnapshot::from_map(vars);
        auto mounted = run_async(openai_compat_row(ModelRowEnv{&env, {}})->mount(root, config_of(c.config)));
        ASSERT_TRUE(mounted) << mounted.error().to_string();
        auto backend = std::dynamic_pointer_cast<capabilities::provider::openai_compat::OpenAiCompatProvider>(
            service::lookup_llm(root.core(), root.realm())->backend());
        ASSERT_TRUE(backend);
        const auto& s = backend->settings();
        EXPECT_EQ(s.model, c.model);
        EXPECT_EQ(s.base_url, c.base_url);
        EXPECT_EQ(s.api_key, c.key);
        EXPECT_EQ(s.context_window, c.window);
        EXPECT_EQ(s.wire_dump_dir, user_ / "wire-dump");
        EXPECT_TRUE(s.supports_reasoning_effort);
        const auto texts = operations::collect(root, DescriptionKind::Knob);
        ASSERT_EQ(texts.size(), 1u);
        const auto l = lines(texts[0]);
        ASSERT_EQ(l.size(), 6u) << texts[0];
        EXPECT_EQ(l[0], "MODEL. This tree talks to `" + c.model + "` at `" + c.base_url +
                            "`, through the `llm-openai-compat` row reading QUORVEL_BASE_URL / QUORVEL_MODEL / " +
                            c.key_name + ".");
        EXPECT_EQ(l[1], context_window_line(c.window, c.window_source));
        EXPECT_NE(l[2].find("`patch = [{ id = \"llm\", config = { context_window = 1000000 } }]`."), std::string::npos);
        EXPECT_TRUE(l[4].starts_with("Whether `" + c.model + "` can be sent images is guessed from its name."));
        EXPECT_EQ(l[5], "The model is NOT in the user-settings catalog on purpose — it is a row in the running tree, "
                        "not a preference.");
    }
}

// The description reaches the model and its provider: credentials written into the URL stay out
// of it, while the adapter still connects with them.
TEST_F(ModelRowMount, OpenAiCompatDescriptionHidesCredentialsInTheBaseUrl) {
    fill_dirs();
    fill_operations();
    const std::string with_user = "https://alice:s3cret@gw.test/v1?api-version=2";
    env_ = EnvSnapshot::from_map(
        {{"QUORVEL_BASE_URL", with_user}, {"QUORVEL_MODEL", "env-model"}, {"QUORVEL_API_KEY", "sk-env"}});
    ASSERT_TRUE(mount(openai_compat_row(outside()), config_of("")));
    EXPECT_EQ(adapter()->settings().base_url, with_user);
    const std::string text = model_description();
    EXPECT_TRUE(lines(text)[0].starts_with("MODEL. This tree talks to `env-model` at `https://gw.test/v1?api-version=2`,"))
        << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("alice"), std::string::npos);
    EXPECT_EQ(text.find("sk-env"), std::string::npos);
}

// The patch entries the description shows the model are layer documents that retarget the `llm` row.
TEST_F(ModelRowMount, OpenAiCompatDescriptionPatchesApplyToTheLlmRow) {
    fill_dirs();
    fill_operations();
    ASSERT_TRUE(mount(openai_compat_row(outside()), config_of("")));
    const std::string text = model_description();
    std::vector<std::string> layers;
    for (std::size_t at = 0; (at = text.find("`patch = ", at)) != std::string::npos;) {
        const std::size_t end = text.find('`', at + 1);
        layers.push_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    ASSERT_EQ(layers.size(), 2u) << text;
    for (const auto& [layer, key] : {std::pair{layers[0], "context_window"}, std::pair{layers[1], "supports_vision"}}) {
        SCOPED_TRACE(layer);
        auto ops = plexus::row_tree::parse_layer(layer);
        ASSERT_TRUE(ops) << ops.error().to_string();
        std::vector<plexus::RowEntry> entries = {{"llm", "llm-openai-compat", config_of(""), false}};
        ASSERT_TRUE(plexus::row_tree::apply_ops(entries, *ops));
        auto row = plexus::row_config::read_record<plexus::OpenAiCompatRow>(entries[0].config);
        ASSERT_TRUE(row);
        if (std::string_view(key) == "context_window") {
            EXPECT_EQ(row->record.context_window, 1000000u);
        } else {
            EXPECT_EQ(row->record.supports_vision, true);
        }
    }
}

TEST_F(ModelRowMount, OpenAiCompatRowSettingsOverrideTheGuesses) {
    fill_dirs();
    ASSERT_TRUE(mount(openai_compat_row(outside()),
                      config_of("model = \"gpt-4o\"\nsupports_vision = false\nsupports_reasoning_effort = false\n"
                                "thinking_type = \"enabled\"\nthinking_keep = \"all\"")));
    const auto& s = adapter()->settings();
    EXPECT_EQ(s.model, "env-model");  // a model without a base URL does not leave the environment mode
    EXPECT_FALSE(s.supports_vision);
    EXPECT_FALSE(s.supports_reasoning_effort);
    EXPECT_EQ(s.thinking_type, "enabled");
    EXPECT_EQ(s.thinking_keep, "all");
    EXPECT_TRUE(s.reasoning_effort_levels.empty());
    EXPECT_FALSE(s.reasoning_history);
    EXPECT_EQ(s.retry_policy.max_attempts, 3u);
}

TEST_F(ModelRowMount, QuorvelConfigResolvesTheUserConfigAndSaysWhichModel) {
    fill_dirs();
    fill_operations();
    write_config(user_ / "config.toml", "work-large", "context_window = 64000\nsupports_vision = true\n");
    ASSERT_TRUE(mount(quorvel_config_row(outside())));
    const std::string file = (user_ / "config.toml").string();
    EXPECT_EQ(printed_, "\x1b[2musing `work-large` from " + file + "\x1b[0m\n");
    const auto& s = adapter()->settings();
    EXPECT_EQ(s.model, "work-large");
    EXPECT_EQ(s.base_url, "http://work.test/v1");
    EXPECT_EQ(s.api_key, "sk-work");
    EXPECT_EQ(s.context_window, 64000u);
    EXPECT_TRUE(s.supports_vision);
    EXPECT_EQ(s.wire_dump_dir, user_ / "wire-dump");
    const auto l = lines(model_description());
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[0], "MODEL. This tree uses selection `(the configured default)` (model `work-large`) from `" + file +
                        "`, via the `llm-quorvel-config` row.");
    EXPECT_EQ(l[1], context_window_line(64000, kWindowFromConfig));
    EXPECT_TRUE(l[3].starts_with("To switch model: change the selection in that file (the `/model` picker writes it), "
                                 "or put "));
    EXPECT_TRUE(l[3].ends_with(" on the `llm` row."));
}

// A row pointed at another file reads its model from that file, not from the user tree's config.toml.
TEST_F(ModelRowMount, QuorvelConfigReadsTheFileItsPathNames) {
    fill_dirs();
    fill_operations();
    write_config(user_ / "config.toml", "user-model");
    const auto team = user_ / "team.toml";
    write_config(team, "team-model", "[models.alt]\naccount = \"work\"\nmodel = \"team-alt\"\n");
    ASSERT_TRUE(mount(quorvel_config_row(outside()), config_of("path = \"" + team.string() + "\"\nmodel = \"alt\"")));
    EXPECT_EQ(adapter()->settings().model, "team-alt");
    EXPECT_EQ(printed_, "\x1b[2musing `team-alt` from " + team.string() + "\x1b[0m\n");
    EXPECT_EQ(lines(model_description())[0], "MODEL. This tree uses selection `alt` (model `team-alt`) from `" +
                                                 team.string() + "`, via the `llm-quorvel-config` row.");
}

// A config file can carry escape sequences in a model id (a window title, a clipboard write): the
// notice on the terminal shows them as text and only its own dimming stays a sequence.
TEST_F(ModelRowMount, QuorvelConfigNoticeShowsControlCharactersAsText) {
    fill_dirs();
    fill_operations();
    write_config(user_ / "config.toml", "m\\u001b]52;c;cHduZWQ=\\u0007");
    ASSERT_TRUE(mount(quorvel_config_row(outside())));
    EXPECT_EQ(adapter()->settings().model, "m\x1b]52;c;cHduZWQ=\a");
    EXPECT_TRUE(printed_.starts_with("\x1b[2musing `m")) << printed_;
    EXPECT_TRUE(printed_.ends_with("` from " + (user_ / "config.toml").string() + "\x1b[0m\n")) << printed_;
    EXPECT_EQ(std::count(printed_.begin(), printed_.end(), '\x1b'), 2) << printed_;
    EXPECT_EQ(printed_.find('\a'), std::string::npos) << printed_;
}

TEST_F(ModelRowMount, QuorvelConfigPassesTheResolutionErrorUnchanged) {
    fill_dirs();
    write_config(user_ / "config.toml", "m");
    auto mounted = mount(quorvel_config_row(outside()), config_of("model = \"nope\""));
    ASSERT_FALSE(mounted);
    EXPECT_TRUE(mounted.error().to_string().starts_with("cannot resolve a model from " + (user_ / "config.toml").string() +
                                                        ": model `nope` not found\n"))
        << mounted.error().to_string();
    EXPECT_TRUE(printed_.empty());
}

}  // namespace
}  // namespace quorvel::harness::llm
