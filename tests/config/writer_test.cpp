// The whole-file writer: layout of the body, the commented blocks, ephemeral entries, failures
// that leave the file alone, and files that read back to what was written.
#include "config/writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/load.hpp"
#include "config/read.hpp"

namespace quorvel::config {
namespace {

namespace fs = std::filesystem;

// Opened as binary so that comparisons and digests see the exact bytes of the file.
std::string writer_slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets its own temporary directory, and path_ names a file that does not exist until the
// test or the writer creates it.
class ConfigWriter : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvel-writer-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ / "config.toml";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes `config`, checks the result is what the file reads back as, and returns the text.
    std::string write(const Config& config, const std::optional<LoadedConfig>& base = std::nullopt) {
        // Everything below checks against what the writer returned, not against the config passed
        // in. The two may differ, because ephemeral entries and dangling defaults are left out of
        // the file.
        auto saved = write_config_document(path_, config, base);
        EXPECT_TRUE(saved) << saved.error().to_string();
        const std::string text = writer_slurp(path_);
        if (saved) {
            EXPECT_EQ(saved->digest, text_digest(text));
            // The empty environment keeps variables of the machine running the test from changing
            // the result.
            auto again = parse_config_text(text, EnvSnapshot{});
            EXPECT_TRUE(again && again->config == saved->config);
        }
        return text;
    }
    // Parses the file as it is now on disk, so it reflects the latest write. A file that does not
    // parse fails the test and yields a default Config.
    Config read_back() {
        auto read = parse_config_text(writer_slurp(path_), EnvSnapshot{});
        EXPECT_TRUE(read) << read.error().to_string();
        return read ? read->config : Config{};
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(ConfigWriter, AFullConfigurationReadsBackAsItWasWritten) {
    const fs::path fixture = fs::path(QUORVEL_SOURCE_DIR) / "tests/config/fixtures/config.toml";
    auto original = parse_config_text(writer_slurp(fixture), EnvSnapshot{});
    ASSERT_TRUE(original) << original.error().to_string();
    Config expected = original->config;
    // Makes sure the fixture really sets this optional value. If it were dropped from the fixture,
    // the comparison below would still pass but no longer cover it.
    ASSERT_TRUE(expected.network.upstream_retry_max_attempts);
    const std::string first = write(expected);
    EXPECT_EQ(read_back(), expected);
    // Writing what was read gives the same text again.
    EXPECT_EQ(write(read_back()), first);
}

// Each change is applied to a fresh Config, so a failure points to one shape and no change can
// hide another.
TEST_F(ConfigWriter, EverySectionShapeReadsBack) {
    const std::function<void(Config&)> changes[] = {
        [](Config& c) { c.modes.build.model = "m"; },
        [](Config& c) { c.compaction.token_limit = 1; },
        [](Config& c) { c.goal.recovery.long_wait = GoalLongWaitConfig{}; },
        [](Config& c) {
            ProviderConfig p;
            p.type = "openai";
            p.model = "gpt";
            // The value contains quotes and ends in a backslash. Written without escaping, it
            // would close the string early or swallow the closing quote.
            p.api_key = Secret("sk-\"quoted\"\\");
            p.headers = {{"authorization", "Bearer x"}, {"x-key", "1"}, {"accept", "a"}};
            p.skip_tls_verify = true;
            p.reasoning_effort_levels = std::vector<std::string>{"low", "high"};
            p.retry_max_attempts = 2;
            // Dots and spaces in a name force a quoted key. Unquoted, the dots would split it into
            // nested tables, and default_provider would no longer find its entry.
            c.providers["dotted.name with space"] = p;
            c.default_provider = "dotted.name with space";
        },
        [](Config& c) {
            c.provider_accounts["acct"].provider = "deepseek";
            c.provider_accounts["acct"].headers = {{"x-a", "1"}};
            // The model key has the form account/model, and the account and model fields repeat
            // its two parts.
            c.models["acct/m"].account = "acct";
            c.models["acct/m"].model = "m";
            c.models["acct/m"].rank = 3u;
            c.default_model = "acct/m";
        },
        [](Config& c) {
            LspServerConfig server;
            server.command = "ra";
            server.args = {"a", "b"};
            // Covers the JSON shapes that are hard to place in TOML: deep nesting, a list of
            // objects, and a list that mixes a number with an object.
            server.options.init_options = JsonValue(nlohmann::json::parse(
                R"({"nested": {"deep": {"x": 1}}, "list": [{"a": 1}, {"b": 2.5}], "mixed": [1, {"c": "d"}], "s": "t"})"));
            // Here the top-level value is itself a list and not an object, so it cannot simply
            // become a table of its own.
            server.options.settings = JsonValue(nlohmann::json::parse(R"([{"k": true}, {"k": false}])"));
            server.options.features.hover = LspMode::off;
            c.lsp.servers["rust.analyzer"] = server;
            c.lsp.features.definition = LspMode::auto_;
        },
        [](Config& c) {
            // Two entries are needed to show that the list keeps its order and that an option set
            // on the second does not move to the first.
            c.subagent.external.resize(2);
            c.subagent.external[0].name = "a";
            c.subagent.external[0].kind = "codex";
            c.subagent.external[1].name = "b";
            c.subagent.external[1].kind = "claude";
            c.subagent.external[1].timeout_secs = 9u;
        },
        [](Config& c) {
            c.tools.mcp.tool_search = McpToolSearch::off;
            c.tools.search.timeout_secs = 31;
            c.tools.output.threshold_bytes = 10;
        },
        [](Config& c) {
            c.permissions.default_mode = PermissionMode::accept_edits;
            c.permissions.allow = {"Bash(ls)"};
        },
        [](Config& c) {
            c.ui.mode_switch_key = ModeSwitchKey::tab;
            c.ui.keybindings.newline = std::vector<std::string>{"ctrl+j"};
            c.ui.cd_bookmarks = {"~/x"};
            c.language = UiLanguage::zh_CN;
            c.offline_mode = OfflineMode::on;
        },
        [](Config& c) {
            // The Windows-style path mixes a backslash, a space and quotes, all of which have to
            // come back unchanged.
            c.datalog.dir = "C:\\logs \"q\"";
            c.network.proxy.https = "http://u:p@proxy:3128";
            c.network.proxy.mode = ProxyMode::no_proxy;
            // The first field is an explicit false, which must not be lost as if it were unset.
            // The endpoint ends in a line break, which has to be escaped to stay on one line.
            c.telemetry = TelemetryConfig{false, "https://t.example/\n"};
            c.notifications.min_duration_secs = 30;
        },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        Config config;
        changes[i](config);
        write(config);
        // Prints the index and the written file on failure, since the lambdas have no names to
        // report.
        EXPECT_TRUE(read_back() == config) << "change " << i << "\n" << writer_slurp(path_);
    }
}

// The whole-file write waits for an in-place edit holding the writers' lock.
TEST_F(ConfigWriter, WaitsForTheWritersLock) {
    // Taken before the thread starts, so the writer cannot get in first.
    auto held = ConfigFile(path_).lock();
    ASSERT_TRUE(held) << held.error().to_string();
    std::thread writer([&] { EXPECT_TRUE(write_config_document(path_, Config{})); });
    // Long enough for a writer that ignored the lock to have written.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(path_));
    // Has to come before join, because the writer is waiting for this lock and join would
    // otherwise never return.
    ASSERT_TRUE(held->unlock());
    writer.join();
    EXPECT_TRUE(fs::exists(path_));
}

// Pins the order of the sections, the order of the keys and which defaults are written. Unset
// optional values do not appear, while an empty group such as [providers] still gets its header.
// The [datalog] and [network.proxy] blocks are not part of this body. They show up only in the
// written file, as CommentedBlocks checks.
TEST_F(ConfigWriter, TheBodyOfTheBuiltInConfiguration) {
    auto body = serialize_config(Config{});
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(*body,
              "default_provider = \"\"\n"
              "auto_update = true\n"
              "keep_interrupted_context = true\n"
              "offline_mode = \"off\"\n"
              "\n[skills]\nextra_dirs = []\n"
              "\n[providers]\n"
              "\n[lsp]\nenabled = false\nauto_detect = false\ntrace = \"off\"\ndiagnostics_settle_delay_ms = 150\n"
              "\n[lsp.features]\n"
              "\n[lsp.servers]\n"
              "\n[subagent]\nmax_concurrent = 3\nmax_rounds = 0\ncodex = \"off\"\nclaude = \"off\"\n"
              "\n[team]\nmax_members = 6\n"
              "\n[loop_config]\nmax_rounds = 100\n"
              "\n[coding]\nmax_rounds = 0\nshell_guard_policy = \"prompt\"\n"
              "\n[tools.todo]\nenabled = true\neager = \"auto\"\n"
              "\n[tools.verrow]\nenabled = true\ntool_search = true\n"
              "\n[ui]\ntheme = \"auto\"\nscreen = \"default\"\nmouse = true\nscrollbar = \"hidden\"\n"
              "auto_copy_code_blocks = false\nai_session_naming = true\nterminal_status_glyph = true\n"
              "whats_new = true\nrecap = true\ntruncate_resumed_history = true\nbrand_name = \"Quorvel\"\n"
              "oauth_provider_name = \"Verrow OAuth\"\nmode_switch_key = \"shift_tab\"\n"
              "\n[ui.keybindings]\n"
              "\n[plugin]\nauto_install_default_skills = true\nauto_update_marketplaces = true\n"
              "\n[web_search]\nprovider = \"exa\"\n");
}

// Sets up ephemeral and lasting entries side by side, with both defaults pointing at ephemeral
// ones. The models are not marked themselves: gone/m has to disappear because its account does.
TEST_F(ConfigWriter, EphemeralEntriesStayOutAndDefaultsFallBack) {
    auto provider = [](bool ephemeral) {
        ProviderConfig p;
        p.type = "openai";
        p.model = "m";
        p.ephemeral = ephemeral;
        return p;
    };
    auto account = [](bool ephemeral) {
        ProviderAccountConfig a;
        a.provider = "openai";
        a.ephemeral = ephemeral;
        return a;
    };
    Config config;
    config.providers["temp"] = provider(true);
    config.providers["kept"] = provider(false);
    config.provider_accounts["gone"] = account(true);
    config.provider_accounts["here"] = account(false);
    config.models["gone/m"].account = "gone";
    config.models["gone/m"].model = "m";
    config.models["here/m"].account = "here";
    config.models["here/m"].model = "m";
    config.default_model = "gone/m";
    config.default_provider = "temp";

    // The base stands for the configuration loaded earlier. Its defaults replace the two that
    // would otherwise name entries missing from the file.
    LoadedConfig base;
    base.config.default_model = "here/m";
    base.config.default_provider = "kept";
    write(config, base);
    Config back = read_back();
    EXPECT_EQ(back.providers.count("temp"), 0u);
    EXPECT_EQ(back.provider_accounts.count("gone"), 0u);
    EXPECT_EQ(back.models.count("gone/m"), 0u);
    EXPECT_EQ(back.models.count("here/m"), 1u);
    EXPECT_EQ(back.default_model, "here/m");
    EXPECT_EQ(back.default_provider, "kept");

    // Without a base the dangling model is left out and the provider name stays.
    write(config);
    // The two defaults are treated differently without a base. The model is dropped, but
    // default_provider keeps the name temp although no such provider is in the file.
    back = read_back();
    EXPECT_EQ(back.default_model, std::nullopt);
    EXPECT_EQ(back.default_provider, "temp");

    // A default model naming a legacy provider is written as it is; all-ephemeral providers
    // leave a bare table.
    Config legacy;
    // With one lasting provider present, p is a valid target for default_model even though it
    // names a provider and not an entry in models.
    legacy.providers["only"] = provider(true);
    legacy.providers["p"] = provider(false);
    legacy.default_model = "p";
    write(legacy);
    EXPECT_EQ(read_back().default_model, "p");
    // Only the ephemeral provider is left now, so the table has nothing to hold but its header
    // must still be written.
    legacy.providers.erase("p");
    const std::string text = write(legacy);
    EXPECT_NE(text.find("\n[providers]\n"), std::string::npos) << text;
}

TEST_F(ConfigWriter, CommentedBlocks) {
    Config config;
    std::string text = write(config);
    // Telemetry has no block until something in it is set, while [datalog] and [network.proxy] are
    // written even for a default Config. Proxy addresses that are not set appear as commented
    // examples.
    EXPECT_EQ(text.find("[telemetry]"), std::string::npos);
    EXPECT_NE(text.find("\n[datalog]\nenabled = false\ndir = \"~/.quorvel/datalog\"\n"), std::string::npos);
    EXPECT_NE(text.find("[network.proxy]\nmode = \"follow_system\"\n# http = "), std::string::npos);
    EXPECT_NE(text.find("\n# https = \""), std::string::npos);

    // The enabled field is unset here, so the endpoint must follow the header directly and no
    // enabled line may be written on the user's behalf.
    config.telemetry = TelemetryConfig{std::nullopt, "https://t.example"};
    config.network.proxy.https = "http://proxy:1";
    config.datalog.dir = "a\\b\"c";
    text = write(config);
    EXPECT_NE(text.find("# Set `enabled = false` to opt out persistently.\n[telemetry]\nendpoint = \"https://t.example\"\n\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nhttps = \"http://proxy:1\"\n"), std::string::npos);
    // In the file the backslash and the quote each gain a backslash, so the value a\b"c is written
    // as a\\b\"c.
    EXPECT_NE(text.find("\ndir = \"a\\\\b\\\"c\"\n"), std::string::npos);

    // Provider tables the lenient load dropped come back last, in name order.
    std::ofstream(path_) << "[providers.b]\ntype = 1\n\n[providers.a]\nmodel = \"m\"\n";
    auto loaded = parse_config_text(writer_slurp(path_), EnvSnapshot{});
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->config.invalid_providers.size(), 2u);
    text = write(loaded->config);
    // The last line of the hooks comment marks the end of the ordinary blocks, and the kept
    // section has to start after it.
    const std::size_t hooks = text.find("#   exiting with code 2 and a reason also blocks\n");
    const std::size_t kept = text.find("# The provider section(s) below failed validation on load and were\n");
    ASSERT_NE(kept, std::string::npos);
    EXPECT_LT(hooks, kept);
    // Skips the notice up to the first blank line, then compares everything to the end of the
    // file. This proves the order a, b and also that nothing follows the kept tables.
    EXPECT_EQ(text.substr(text.find("\n\n", kept) + 2), "[providers.a]\nmodel = \"m\"\n\n[providers.b]\ntype = 1\n\n");
    EXPECT_EQ(read_back().invalid_providers.size(), 2u);

    // A provider set up again under a dropped one's name replaces it: the file still reads.
    ProviderConfig fixed;
    fixed.type = "openai";
    fixed.model = "m2";
    // The name a is now in both providers and invalid_providers. Writing both would define
    // [providers.a] twice, which TOML forbids, so the valid one wins and only b remains set aside.
    loaded->config.providers["a"] = fixed;
    text = write(loaded->config);
    EXPECT_EQ(read_back().providers.at("a").model, "m2");
    EXPECT_EQ(read_back().invalid_providers.size(), 1u);
}

// The file starts with content the writer would never produce, so a partial or emptied file shows
// up at once.
TEST_F(ConfigWriter, ABodyThatCannotBeWrittenLeavesTheFileAlone) {
    std::ofstream(path_) << "# mine\n";
    Config with_null;
    LspServerConfig server;
    server.command = "x";
    // TOML has no null, so the write is refused. The error names the full path down to the nested
    // key, here a.b inside init_options.
    server.options.init_options = JsonValue(nlohmann::json::parse(R"({"a": {"b": null}})"));
    with_null.lsp.servers["s"] = server;
    Config bad_path;
    // The byte FF never occurs in valid UTF-8, so this path cannot be stored as a TOML string.
    bad_path.init_prompt_file = std::string("\xFF.md");
    const struct {
        Config config;
        std::string error;
    } cases[] = {{with_null, "unsupported null value in lsp.servers.s.init_options.a.b"},
                 {bad_path, "path contains invalid UTF-8 characters"}};
    for (const auto& c : cases) {
        auto saved = write_config_document(path_, c.config);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().to_string(), c.error);
        // The body is refused before the file is touched, so the old bytes must still be there
        // after each failure.
        EXPECT_EQ(writer_slurp(path_), "# mine\n");
    }
    EXPECT_EQ(escape_toml_string("a\\\"\n\x01"), "a\\\\\\\"\\n\\u0001");
}

}  // namespace
}  // namespace quorvel::config
