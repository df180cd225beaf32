// Whole turns of the mounted coding tree against the scripted model server: the model finds,
// greps, lists, replaces, searches by syntax and opens files in a git checkout, and every
// result reaches the next request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "capabilities/tools/ast_grep_tool.hpp"
#include "capabilities/world/opener.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/plugins/tool_rows.hpp"
#include "harness/policy/policy_support.hpp"
#include "harness/seams.hpp"
#include "plexus/registry.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::on_harness::test {
namespace search_tools_turn {

namespace stfs = std::filesystem;
namespace stsse = test_peers::chat_sse;
using StJson = nlohmann::json;

const stfs::path kAstGrepPeerBin = stfs::path(QUORVEL_SOURCE_DIR) / "tests/peers/npm/node_modules/.bin";

// One model step: a call of `tool` with `arguments`, and what the tool must answer.
struct ToolStep {
    std::string tool;
    StJson arguments;
    std::string answer;  // the tool message's whole text, or its head where `head_only`
    enum class Match { whole, head, lines_any_order } match = Match::whole;
};

// The lines of `text`, sorted: the files a walk visits come in directory order, which differs
// from one file system to another.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The text of the tool message answering `call_id` in a recorded chat request; none when absent.
std::optional<std::string> tool_answer(const test_peers::RecordedRequest& request, const std::string& call_id) {
    const StJson body = StJson::parse(request.body);
    for (const StJson& m : body.at("messages"))
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id)
            return m.at("content").is_string() ? m.at("content").get<std::string>() : m.at("content").dump();
    return std::nullopt;
}

// The conversation of a recorded request without its system prompt, one line per message, for
// failure messages.
std::string conversation_outline(const test_peers::RecordedRequest& request) {
    std::string out;
    const StJson body = StJson::parse(request.body);
    for (const StJson& m : body.at("messages")) {
        if (m.value("role", "") == "system") continue;
        const std::string text =
            m.contains("content") && m.at("content").is_string() ? m.at("content").get<std::string>() : "";
        out += m.value("role", "?") + " " + m.value("tool_call_id", "") + ": " + text.substr(0, 300) + "\n";
    }
    return out;
}

std::vector<std::string> offered_tools(const test_peers::RecordedRequest& request) {
    std::vector<std::string> names;
    const StJson body = StJson::parse(request.body);
    for (const StJson& tool : body.value("tools", StJson::array()))
        names.push_back(tool.at("function").at("name"));
    return names;
}

std::string read_whole(const stfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Waits for a detached program to leave its record; empty when it never does.
std::string wait_for_record(const stfs::path& file) {
    for (int i = 0; i < 500 && !stfs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return stfs::exists(file) ? read_whole(file) : std::string();
}

class SearchToolsTurn : public ::testing::Test {
protected:
    quorvel::testing::ScratchDir scratch;
    TreeInputs in;
    EnvSnapshot wire_env = EnvSnapshot::from_map({});
    test_peers::ScriptedModelServer server;
    stfs::path repo;
    stfs::path stub_bin;
    // Rows put in place of the catalogue's own: the desktop and ast-grep the test chooses.
    std::vector<std::shared_ptr<plexus::Plugin>> replaced_rows;

    void SetUp() override {
        repo = scratch / "repo";
        quorvel::testing::init_git_repo(repo);
        using quorvel::testing::write_text;
        write_text(repo / ".gitignore", "out/\n");
        write_text(repo / "src/parser.c",
                   "#include <stdlib.h>\n"
                   "\n"
                   "/* TODO: bound the token length */\n"
                   "static char *old_name(int n) { return malloc(n); }\n"
                   "\n"
                   "void parse(void) {\n"
                   "    char *buf = old_name(16);\n"
                   "    free(buf);\n"
                   "}\n");
        write_text(repo / "src/lexer.c",
                   "#include <stdlib.h>\n"
                   "\n"
                   "void lex(char *text) {\n"
                   "    puts(text); /* free(text) is the caller's job; old_name no longer */\n"
                   "}\n");
        write_text(repo / "docs/notes.md", "Rename old_name before the release.\n");
        write_text(repo / "out/gen.c", "int old_name; /* TODO generated */\n");
        write_text(repo / "build.log", "TODO in the log\n");
        quorvel::testing::write_script(repo / "tools/run.sh", "echo run");

        stub_bin = scratch / "bin";
        // Written aside and renamed, so the record is whole once it exists.
        const std::string record = (scratch / "opened").string();
        const std::string part = record + ".part";
        quorvel::testing::write_script(stub_bin / "xdg-open",
                                       "printf '%s\\n' \"$@\" > '" + part + "' && /bin/mv '" + part + "' '" + record + "'");

        in.working_dir = repo;
        in.home = scratch / "home";
        // Nobody watches the run: the person's settings let it replace and open without asking.
        write_text(in.home / "settings.json", R"({"permissions": {"allow": ["search_replace", "open_file"]}})");
        in.env = EnvSnapshot::from_map({});
        in.catalogue = [this](plexus::PluginRegistry& registry, const HostBindings& bindings, auto table, bool models) {
            builtin_catalogue()(registry, bindings, table, models);
            for (const auto& row : replaced_rows) registry.plugins[std::string(row->id())] = row;
        };
        in.host_layer = builtin_host_layer();
        // Unattended with the shortest question time-out: a call the gates would ask about is
        // refused within a second instead of waiting for a person.
        in.attended = false;
        in.patches.question_timeout_secs = 1;
        in.provider = harness::testing::chat_provider(server, wire_env);
    }

    void use_desktop(EnvSnapshot env) {
        replaced_rows.push_back(harness::tool_rows::opener_local_row(
            std::make_shared<capabilities::world::DesktopOpener>(std::move(env))));
    }
    void use_ast_grep_path(const std::string& path) {
        capabilities::tools::AstGrepOptions options;
        options.env = EnvSnapshot::from_map({{"PATH", path}});
        replaced_rows.push_back(harness::tool_rows::tool_ast_grep_row(
            std::make_shared<const capabilities::tools::AstGrepOptions>(std::move(options))));
    }

    // Scripts one model step per entry of `steps` and a closing "done", runs one turn and checks
    // that each answer reached the request after its call.
    harness::TurnOutcome run_steps(const std::vector<ToolStep>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i)
            server.push(stsse::reply({stsse::tool_fragment(0, "call_" + std::to_string(i), steps[i].tool,
                                                           steps[i].arguments.dump()),
                                      stsse::finish("tool_calls"), stsse::done()}));
        server.push(harness::testing::chat_text("done"));

        harness::TurnOutcome outcome;
        auto app = resolve_tree(in);
        EXPECT_TRUE(app) << (app ? "" : app.error().to_string());
        if (!app) return outcome;
        async::Runtime rt{async::RuntimeOptions{2}};
        auto mounted = rt.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app)));
        EXPECT_TRUE(mounted) << (mounted ? "" : mounted.error().to_string());
        const plexus::Context root = app->root_context();
        auto driver = plexus::service::lookup<harness::seams::AgentLoop>(*app->core, plexus::kRootRealm);
        auto agents = harness::service::lookup_agents(*app->core, plexus::kRootRealm);
        if (mounted && driver && agents) {
            auto agent =
                rt.block_on(harness::agent::create(harness::agent::spec_from_session_defaults(root), agents, root));
            EXPECT_TRUE(agent) << (agent ? "" : agent.error().to_string());
            if (agent) {
                harness::agent::send(**agent, "tidy the parser");
                outcome = rt.block_on(driver->run_turn(*agent));
            }
        } else {
            ADD_FAILURE() << "the tree has no agent loop or agent registry";
        }
        app->unmount_all();

        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), steps.size() + 1) << "one request per step and one for the closing answer";
        for (std::size_t i = 0; i < steps.size() && i + 1 < requests.size(); ++i) {
            SCOPED_TRACE(steps[i].tool + " " + steps[i].arguments.dump());
            const auto answer = tool_answer(requests[i + 1], "call_" + std::to_string(i));
            EXPECT_TRUE(answer) << conversation_outline(requests[i + 1]);
            if (!answer) continue;
            switch (steps[i].match) {
                case ToolStep::Match::whole: EXPECT_EQ(*answer, steps[i].answer); break;
                case ToolStep::Match::head:
                    EXPECT_EQ(answer->substr(0, steps[i].answer.size()), steps[i].answer) << *answer;
                    break;
                case ToolStep::Match::lines_any_order:
                    EXPECT_EQ(sorted_lines(*answer), sorted_lines(steps[i].answer)) << *answer;
                    break;
            }
        }
        return outcome;
    }
};

TEST_F(SearchToolsTurn, TheModelFindsGrepsListsReplacesSearchesBySyntaxAndOpensFiles) {
    if (!stfs::exists(kAstGrepPeerBin / "ast-grep")) GTEST_SKIP() << "the npm @ast-grep/cli peer is not installed";
    use_ast_grep_path(kAstGrepPeerBin.string() + ":/usr/bin:/bin");
    use_desktop(EnvSnapshot::from_map({{"PATH", stub_bin.string()}, {"DISPLAY", ":0"}}));
    const std::string readme = stfs::canonical(repo / "README").string();
    const std::string script = stfs::canonical(repo / "tools/run.sh").string();
    const std::string parser = (repo / "src/parser.c").string();
    const std::string lexer = (repo / "src/lexer.c").string();

    // Ignored files (`out/`) and logs stay out of every search and of the replacement.
    const std::vector<ToolStep> steps{
        {"glob", {{"pattern", "**/*.c"}}, "2 files found:\nsrc/lexer.c\nsrc/parser.c\nScan completed: ",
         ToolStep::Match::head},
        {"grep",
         {{"pattern", "TODO"}, {"context", 0}},
         "src/parser.c:3:/* TODO: bound the token length */\nScan completed: ",
         ToolStep::Match::head},
        {"list_directory", {{"path", "src"}}, "lexer.c\nparser.c"},
        {"search_replace", {{"search", "old_name"}, {"replace", "new_name"}, {"glob", "*.c"}},
         "Replaced 'old_name' → 'new_name': 3 replacements across 2 files.\n  " + lexer + " (1 replacements)\n  " +
             parser + " (2 replacements)",
         ToolStep::Match::lines_any_order},
        {"ast_grep", {{"pattern", "free($X);"}, {"lang", "c"}, {"paths", {"src"}}},
         parser + "\n  8: free(buf);\n\n[1 match(es)]"},
        {"open_file", {{"file_path", "README"}}, "Opened " + readme + " via `xdg-open`."},
        {"open_file", {{"file_path", "tools/run.sh"}},
         "open_file: refusing to open " + script + ": it is an executable file.\n\nFile path for manual viewing:\n  " +
             script},
    };
    const harness::TurnOutcome outcome = run_steps(steps);
    EXPECT_EQ(outcome.reply, "done") << outcome.message.value_or("");
    EXPECT_EQ(outcome.stop, kernel::StopReason::Stopped);
    EXPECT_EQ(outcome.tool_calls, steps.size());

    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    const std::vector<std::string> offered = offered_tools(requests[0]);
    for (const char* tool : {"glob", "grep", "list_directory", "search_replace", "ast_grep", "open_file"})
        EXPECT_NE(std::find(offered.begin(), offered.end(), tool), offered.end()) << tool << " is not offered";

    // The replacement is on disk, and only where the glob and the ignore rules let it be.
    EXPECT_EQ(read_whole(repo / "src/parser.c").find("old_name"), std::string::npos);
    EXPECT_NE(read_whole(repo / "src/lexer.c").find("caller's job; new_name no longer */"), std::string::npos);
    EXPECT_EQ(read_whole(repo / "docs/notes.md"), "Rename old_name before the release.\n");
    EXPECT_EQ(read_whole(repo / "out/gen.c"), "int old_name; /* TODO generated */\n");
    // The desktop's opener got the file, and only the one it was allowed to show.
    EXPECT_EQ(wait_for_record(scratch / "opened"), readme + "\n");
}

// With no display and no ast-grep the calls are refused with a reason the model can act on, and
// the turn still ends with the model's answer.
TEST_F(SearchToolsTurn, WithoutADisplayOrAstGrepTheCallsAreRefusedAndTheTurnGoesOn) {
    use_ast_grep_path((scratch / "empty-bin").string());
    use_desktop(EnvSnapshot::from_map({{"PATH", stub_bin.string()}}));
    const std::string readme = stfs::canonical(repo / "README").string();
    const std::vector<ToolStep> steps{
        {"ast_grep", {{"pattern", "free($X)"}},
         "ast_grep: the `ast-grep` binary is not installed (tried `ast-grep`, `sg`). Install it (e.g. `cargo install "
         "ast-grep`, `brew install ast-grep`, or `npm i -g @ast-grep/cli`), or use `grep` for a text search."},
        {"open_file", {{"file_path", "README"}},
         "open_file: cannot open in GUI: no graphical display ($DISPLAY and $WAYLAND_DISPLAY are unset).\n\nFile path "
         "for manual viewing:\n  " +
             readme},
    };
    const harness::TurnOutcome outcome = run_steps(steps);
    EXPECT_EQ(outcome.reply, "done") << outcome.message.value_or("");
    EXPECT_FALSE(stfs::exists(scratch / "opened")) << "nothing was started";
}

}  // namespace search_tools_turn
}  // namespace quorvel::coding::on_harness::test
