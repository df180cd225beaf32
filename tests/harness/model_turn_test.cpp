// One whole turn through a row tree as a product mounts it: registries, product directories, the
// local world and its tool rows, the agent loop and each of the three model rows in turn. The
// model writes a file with write_file and reads it back with bash.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "fixture.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/plugins/model_rows.hpp"
#include "harness/plugins/product_dirs_row.hpp"
#include "harness/plugins/registries.hpp"
#include "harness/plugins/tool_catalog.hpp"
#include "harness/plugins/tool_rows.hpp"
#include "peers/chat_sse.hpp"
#include "peers/scripted_model_server.hpp"
#include "plexus/app.hpp"

namespace quorvel::harness {
namespace {

namespace sse = test_peers::chat_sse;
using testing::config_of;

// The relative path ends up in `work_` because `run` gives that directory both to the filesystem
// row as `root` and to the agent loop as `working_dir`. The content is compared letter for letter
// in `expect_written_and_read`, so the two must change together.
constexpr std::string_view kWriteArgs = R"({"file_path":"notes.txt","content":"hello from the model"})";
// Names the same relative file as the write. The call succeeds only if bash starts in the
// directory the write went to, which is what ties the two tools to one world.
constexpr std::string_view kBashArgs = R"({"command":"cat notes.txt"})";

// A tool call as the service streams it: the name first, the arguments a few bytes at a time.
test_peers::ScriptedReply streamed_tool_call(const std::string& id, const std::string& name, std::string_view args) {
    // Only this first fragment carries the id and the name. The later ones pass nullopt for both
    // and share index 0, so the client has to join the argument text by index.
    std::vector<std::string> pieces = {sse::tool_fragment(0, id, name, "")};
    // Nine bytes cut the JSON in the middle of keys and values. The 27 bytes of `kBashArgs` become
    // `{"command`, `":"cat no` and `tes.txt"}`, none of which parses alone. The 58 bytes of
    // `kWriteArgs` give six full slices and one of 4, since `substr` stops at the end of the text.
    for (std::size_t i = 0; i < args.size(); i += 9)
        pieces.push_back(sse::tool_fragment(0, std::nullopt, std::nullopt, std::string(args.substr(i, 9))));
    // The finish reason differs from the `stop` of the closing reply: here the loop must run the
    // call and ask again, there the turn is over.
    pieces.push_back(sse::finish("tool_calls"));
    pieces.push_back(sse::done());
    return sse::reply(pieces);
}

// Each test calls `run` once, then the `expect_` helpers, which read what that run left behind:
// the file under `work_`, the session log behind `agent_` and the requests the server kept. Tests
// that talk to the server must call `script_server` before `run`, because the replies have to be
// queued when the first request arrives.
class ModelTurnTree : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` writes the final name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/quorvel-model-turn-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        home_ = base_ / "home";
        work_ = base_ / "work";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(work_);
    }
    void TearDown() override {
        // `app_` is empty when a test stops before `run` builds it. Rows are unmounted before the
        // tree is deleted, so none of them is still mounted over directories that are gone.
        if (app_) app_->unmount_all();
        std::filesystem::remove_all(base_);
    }

    // Replies for the write, the read and the closing text.
    void script_server() {
        // The order of the pushes is the order of the turn: the file must exist before `cat` runs,
        // and the text reply without calls ends the loop.
        server_.push(streamed_tool_call("call_w", "write_file", kWriteArgs));
        server_.push(streamed_tool_call("call_b", "bash", kBashArgs));
        server_.push(sse::reply({sse::content("Done."), sse::finish("stop"), sse::done()}));
    }

    // Mounts the tree with `llm_row` under the entry id `llm`, then runs one turn.
    TurnOutcome run(std::shared_ptr<plexus::Plugin> llm_row, const plexus::RowConfig& llm_config,
                    std::shared_ptr<plexus::Plugin> fs_row = tool_rows::fs_local_row()) {
        plexus::PluginRegistry plugins;
        std::vector<plexus::RowEntry> entries;
        // Every row goes into two places: the registry owns the plugin, and the entry refers to it
        // by name with its config. An entry takes the plugin's own id unless one is passed, as
        // `llm` is below.
        auto add = [&](std::shared_ptr<plexus::Plugin> row, plexus::RowConfig config = {}, std::string id = "") {
            // Copied out first, because `row` is moved into the registry at the end of this lambda
            // and the entry still needs the name.
            std::string plugin(row->id());
            entries.push_back(plexus::RowEntry{id.empty() ? plugin : id, plugin, std::move(config), false});
            plexus::plugin::register_plugin(plugins, std::move(row));
        };
        for (auto& row : registries::registry_rows()) add(std::move(row));
        // The home directory comes from this map and not from the process environment, so a
        // developer's own configuration can't leak into the test. It is also how `home_ /
        // "config.toml"` is found.
        add(product_dirs_row::plugin(EnvSnapshot::from_map({{"QUORVEL_HOME", home_.string()}})));
        add(tool_catalog::tools_row());
        add(std::move(fs_row), config_of("root = \"" + work_.string() + "\""));
        add(tool_rows::bash_local_row());
        add(tool_rows::tool_fs_world_row());
        add(tool_rows::tool_bash_world_row());
        add(std::move(llm_row), llm_config, "llm");
        add(agent_loop::plugin(), config_of("working_dir = \"" + work_.string() + "\"\nstream_idle_ms = 30000"));

        // Built only after the last `add`, since the registry is moved in here. It is kept in a
        // member so that the tree outlives `run` and `TearDown` can unmount it.
        app_.emplace(plexus::context::new_root_context(std::move(plugins), {}));
        auto mounted = runtime_.block_on(plexus::mount_rows(*app_, entries));
        // The ASSERT macros return without a value and so can't be used in a function that returns
        // `TurnOutcome`. The failure is recorded here, and the next line leaves with an empty
        // outcome that the later checks also reject.
        EXPECT_TRUE(mounted) << mounted.error().to_string();
        if (!mounted) return TurnOutcome{};
        const plexus::Context root = app_->root_context();

        AgentSpec spec;
        spec.session_id = "model-turn";
        auto agent = runtime_.block_on(agent::create(std::move(spec), service::lookup_agents(root.core(), root.realm()), root));
        EXPECT_TRUE(agent) << agent.error().to_string();
        if (!agent) return TurnOutcome{};
        // Kept beyond this function so that `tool_results` can read the session log after the
        // turn.
        agent_ = *agent;
        auto driver = plexus::service::lookup<seams::AgentLoop>(root.core(), root.realm());
        EXPECT_TRUE(driver);
        if (!driver) return TurnOutcome{};
        // The user's text has to be with the agent before `run_turn` starts, as the turn itself
        // takes no prompt.
        agent::send(*agent_, "write notes.txt, then show it");
        return runtime_.block_on(driver->run_turn(agent_));
    }

    // Results come in log order, so in a full turn index 0 is the write and index 1 is bash.
    // Without an agent the list is empty, and the size checks of the callers fail instead of a
    // null reference being used.
    std::vector<kernel::session::ev::ToolResultLogged> tool_results() const {
        std::vector<kernel::session::ev::ToolResultLogged> results;
        if (!agent_) return results;
        for (const LogRecord& r : session::log_events(*agent_->session()))
            if (auto* e = std::get_if<kernel::session::ev::ToolResultLogged>(&r.event)) results.push_back(*e);
        return results;
    }

    // What the turn left: the reply, the file, and the results the two tools gave.
    void expect_written_and_read(const TurnOutcome& out) {
        EXPECT_EQ(out.stop, kernel::StopReason::Stopped) << out.message.value_or("");
        EXPECT_EQ(out.reply, "Done.");
        EXPECT_EQ(out.tool_calls, 2u);
        // Read straight from disk, so a tool that merely reports success doesn't pass. A file that
        // is missing reads as an empty string and fails the comparison.
        std::ifstream written(work_ / "notes.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "hello from the model");
        const auto results = tool_results();
        // An ASSERT, because the lines below index both elements.
        ASSERT_EQ(results.size(), 2u);
        EXPECT_FALSE(results[0].is_error) << results[0].content;
        EXPECT_FALSE(results[1].is_error) << results[1].content;
        // Searches instead of comparing whole, which leaves the bash tool free to put other text
        // around the command's output.
        EXPECT_NE(results[1].content.find("hello from the model"), std::string::npos) << results[1].content;
    }

    // The three requests went to the server with `key`, and the last one carried bash's output.
    void expect_requests(const std::string& key, const std::string& model) {
        auto requests = server_.requests();
        // Two replies with a tool call and one with text make three requests: each tool result is
        // sent back in a new request, and the text reply asks for no more.
        ASSERT_EQ(requests.size(), 3u);
        for (const auto& request : requests) {
            // The tests give a base address ending in `/v1`, so the client must add just
            // `/chat/completions` to it.
            EXPECT_EQ(request.target, "/v1/chat/completions");
            EXPECT_EQ(request.header("authorization"), "Bearer " + key);
            EXPECT_EQ(nlohmann::json::parse(request.body)["model"], model);
        }
        auto tools = nlohmann::json::parse(requests[0].body)["tools"];
        std::vector<std::string> names;
        for (const auto& tool : tools) names.push_back(tool["function"]["name"]);
        EXPECT_NE(std::find(names.begin(), names.end(), "write_file"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "bash"), names.end());
        // The third request is sent after bash has run, so its newest message must be that result.
        // The id links it to the streamed call `call_b`, not to the earlier `call_w`.
        const auto last = nlohmann::json::parse(requests[2].body)["messages"].back();
        EXPECT_EQ(last["role"], "tool");
        EXPECT_EQ(last["tool_call_id"], "call_b");
        EXPECT_NE(last["content"].get<std::string>().find("hello from the model"), std::string::npos);
    }

    // Members are destroyed in reverse order: the agent, then the app, then the runtime, then the
    // server. Keep `agent_` and `app_` below `runtime_`, so that what was made on the runtime goes
    // before it does.
    std::filesystem::path base_, home_, work_;
    test_peers::ScriptedModelServer server_;
    async::Runtime runtime_{async::RuntimeOptions{2}};
    std::optional<plexus::App> app_;
    AgentRef agent_;
};

TEST_F(ModelTurnTree, OpenAiCompatReadsTheEndpointFromTheEnvironment) {
    script_server();
    // A named local, because `ModelRowEnv` is given its address and it must live until `run`
    // returns.
    const EnvSnapshot env = EnvSnapshot::from_map({{"QUORVEL_BASE_URL", server_.url("/v1")},
                                                   {"QUORVEL_MODEL", "env-model"},
                                                   {"QUORVEL_API_KEY", "sk-env"}});
    // The row's own config is empty, so the address, the model and the key checked below can only
    // have come from `env`.
    TurnOutcome out = run(llm::openai_compat_row(llm::ModelRowEnv{&env, {}}), config_of(""));
    expect_written_and_read(out);
    expect_requests("sk-env", "env-model");
}

TEST_F(ModelTurnTree, QuorvelConfigReadsTheUserConfigToml) {
    script_server();
    // The lookup runs through names: `default_model` points to `models.main`, whose account `work`
    // points to `provider_accounts.work` with the address and the key. The stream is a temporary,
    // so the file is flushed and closed at the end of this statement, before `run` mounts the row.
    std::ofstream(home_ / "config.toml") << "default_model = \"main\"\n[provider_accounts.work]\n"
                                            "provider = \"openai-compatible\"\nbase_url = \"" + server_.url("/v1") +
                                                "\"\napi_key = \"sk-config\"\n[models.main]\naccount = \"work\"\n"
                                                "model = \"config-model\"\n";
    // Left empty, so the key and the model can't be picked up from variables as in the test above.
    const EnvSnapshot env = EnvSnapshot::from_map({});
    std::string printed;
    TurnOutcome out = run(llm::quorvel_config_row(llm::ModelRowEnv{&env, [&](std::string_view l) { printed += l; }}),
                          {});
    expect_written_and_read(out);
    expect_requests("sk-config", "config-model");
    // The callback appends, so an exact match also shows that the notice came once. The escape
    // codes turn on faint text and then reset it.
    EXPECT_EQ(printed, "\x1b[2musing `config-model` from " + (home_ / "config.toml").string() + "\x1b[0m\n");
}

// Same checks on the result as with the server, but the calls come from the row's config.
// `script_server` isn't called, and the empty request list shows that this row never contacts the
// server.
TEST_F(ModelTurnTree, ReplayPlaysTheScriptedCalls) {
    const std::string script =
        "script = [\n"
        "  { calls = [{ name = \"write_file\", args = { file_path = \"notes.txt\", content = \"hello from the model\" } }] },\n"
        "  { calls = [{ name = \"bash\", args = { command = \"cat notes.txt\" } }] },\n"
        "  { text = \"Done.\" },\n"
        "]\n";
    TurnOutcome out = run(llm::replay_row(), config_of(script));
    expect_written_and_read(out);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelTurnTree, AReadOnlyWorldRefusesTheWrite) {
    const std::string script =
        "script = [\n"
        "  { calls = [{ name = \"write_file\", args = { file_path = \"notes.txt\", content = \"x\" } }] },\n"
        "  { text = \"Could not write.\" },\n"
        "]\n";
    // Only the filesystem row is swapped. The refusal reaches the model as an ordinary tool result
    // marked as an error, so the turn goes on to the second scripted step and still ends with
    // `Stopped`.
    TurnOutcome out = run(llm::replay_row(), config_of(script), tool_rows::fs_readonly_row());
    EXPECT_EQ(out.stop, kernel::StopReason::Stopped) << out.message.value_or("");
    EXPECT_EQ(out.reply, "Could not write.");
    EXPECT_FALSE(std::filesystem::exists(work_ / "notes.txt"));
    const auto results = tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].is_error);
    EXPECT_NE(results[0].content.find("this filesystem world is read-only"), std::string::npos) << results[0].content;
}

}  // namespace
}  // namespace quorvel::harness
