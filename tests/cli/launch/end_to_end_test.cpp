// The `quorvel` executable end to end against the scripted model server, in every wire dialect:
// a prompt whose turn writes a file and runs the shell, checked on standard output, on the wire,
// in the working directory and in the session store; then the variants of a headless run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "capabilities/session/open_session.hpp"
#include "capabilities/session/paths.hpp"
#include "dialect_script.hpp"
#include "quorvel_process.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::cli {
namespace {

namespace ds = quorvel::testing::dialect_script;
using ds::Dialect;
using Json = nlohmann::json;

// Starts the real executable with a fresh home and working directory against a scripted model
// server, then compares what it printed, what it sent and what it left on disk. A test builds a
// Launch, queues the server's replies in the order the rounds will ask for them, and only then
// calls run. The key, model and prompt are shared constants because they are put into the launch
// and later searched for in requests, output and stored files.
constexpr const char* kKey = "sk-e2e-secret-4f1c9a";
constexpr const char* kModel = "e2e-model";
constexpr const char* kPrompt = "write hello.txt, then record where you are";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One headless launch: a fresh home and working directory, the scripted server, the environment.
class Launch {
public:
    // The server and the scratch trees are members with initializers of their own, so they exist
    // before this body reads their paths and URL.
    explicit Launch(Dialect dialect) : dialect_(dialect) {
        env_ = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                {"HOME", home_.path().string()},
                {"LANG", "C.UTF-8"},
                {"LC_ALL", "C.UTF-8"},
                {"QUORVEL_HOME", (home_.path() / "qhome").string()},
                {"QUORVEL_BASE_URL", ds::base_url(server, dialect)},
                {"QUORVEL_API_KEY", kKey},
                {"QUORVEL_MODEL", kModel}};
        // Chat is launched from the environment variables alone; the other dialects also need a
        // seed configuration, since only that names the provider type.
        if (dialect != Dialect::chat) {
            const auto seed = seed_dir_.file("seed.toml", "default_provider = \"scripted\"\n\n[providers.scripted]\n"
                                                          "type = \"" + std::string(ds::provider_type(dialect)) +
                                                          "\"\nmodel = \"" + kModel + "\"\nbase_url = \"" +
                                                          ds::base_url(server, dialect) + "\"\n");
            env_["QUORVEL_SEED_CONFIG"] = seed.string();
        }
    }

    // The prompt's turn: write_file, then bash, then a closing answer.
    void script_tool_turn() {
        // Replies are used up in the order pushed, so this order is the order of the rounds.
        server.push(ds::tool_call(dialect_, "call_w", "write_file", R"({"file_path":"hello.txt","content":"hello\n"})"));
        // The redirect uses a relative path, so where.txt shows both that the shell ran and which
        // directory it ran in.
        server.push(ds::tool_call(dialect_, "call_b", "bash", R"({"command":"pwd > where.txt"})"));
        server.push(ds::answer(dialect_, "Done."));
    }

    // As above, but the file is written outside the working directory, which needs a person's approval.
    void script_outside_write_turn() {
        // The target lies in the home tree, which is a scratch tree separate from the working
        // directory passed with -C.
        const std::string target = outside_file().string();
        server.push(ds::tool_call(dialect_, "call_w", "write_file",
                                  R"({"file_path":")" + target + R"(","content":"hello\n"})"));
        server.push(ds::tool_call(dialect_, "call_b", "bash", R"({"command":"pwd > where.txt"})"));
        server.push(ds::answer(dialect_, "Done."));
    }
    std::filesystem::path outside_file() const { return home_.path() / "outside.txt"; }

    // Passing nullopt as the prompt leaves out -p altogether, which differs from passing an empty
    // prompt; extra replaces the default options instead of adding to them.
    testing::ProcessResult run(std::vector<std::string> extra = {"--output-format", "jsonl", "-y"},
                               std::optional<std::string> prompt = std::string(kPrompt)) {
        std::vector<std::string> argv{testing::quorvel_binary().string(), "-C", dir.path().string()};
        if (prompt) {
            argv.push_back("-p");
            argv.push_back(*prompt);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        return testing::run_process(argv, env_);
    }

    std::filesystem::path qhome() const { return home_.path() / "qhome"; }
    std::filesystem::path sessions_dir() const {
        config::ProductDirs dirs;
        // Matches the QUORVEL_HOME given to the process, so that this lookup and the launched
        // program work from the same data directory.
        dirs.user_data_dir = qhome();
        return capabilities::session::project_sessions_dir(dirs, dir.path());
    }
    // The ids of the stored sessions, from their file names.
    std::set<std::string> session_ids() const {
        std::set<std::string> ids;
        std::error_code ec;
        // With the error code overload a missing directory gives an empty range instead of an
        // exception, so a run that stored nothing yields an empty set.
        for (const auto& entry : std::filesystem::directory_iterator(sessions_dir(), ec)) {
            const std::string name = entry.path().filename().string();
            // A UUID in text form has 36 characters with a hyphen at index 8, and the dot at index
            // 36 starts the suffix. The length test comes first so that both index reads stay in
            // range. Several files of one session reduce to one id in the set.
            if (name.size() > 36 && name[36] == '.' && name[8] == '-') ids.insert(name.substr(0, 36));
        }
        return ids;
    }

    test_peers::ScriptedModelServer server;
    quorvel::testing::ScratchTree dir;

private:
    Dialect dialect_;
    quorvel::testing::ScratchTree home_;
    quorvel::testing::ScratchTree seed_dir_;
    std::map<std::string, std::string> env_;
};

std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // A line that does not parse becomes a discarded value, which is not an object, so it is
        // reported with its text and the remaining lines are still read.
        Json parsed = Json::parse(line, nullptr, /*allow_exceptions=*/false);
        EXPECT_TRUE(parsed.is_object()) << "not one JSON object: " << line;
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// The tool results a request body carries, in the dialect's own shape.
std::size_t tool_results_in(Dialect dialect, const std::string& body) {
    const Json request = Json::parse(body);
    std::size_t count = 0;
    switch (dialect) {
        case Dialect::chat:
        case Dialect::ollama:
            // The comparison adds 0 or 1, and the default passed to value covers messages without
            // a role.
            for (const auto& message : request.at("messages")) count += message.value("role", "") == "tool";
            break;
        case Dialect::responses:
            for (const auto& item : request.at("input")) count += item.value("type", "") == "function_call_output";
            break;
        case Dialect::anthropic:
            for (const auto& message : request.at("messages")) {
                // Content may also be a plain string in this dialect, and a string holds no blocks
                // to count.
                if (!message.at("content").is_array()) continue;
                for (const auto& block : message.at("content")) count += block.value("type", "") == "tool_result";
            }
            break;
    }
    return count;
}

// Searches the values of all headers for the key as a substring, because dialects differ in the
// header they use and may put a scheme word such as Bearer in front.
bool carries_key(const test_peers::RecordedRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (value.find(kKey) != std::string::npos) return true;
    }
    return false;
}

// Every file under the home is private and free of the key.
void expect_private_home(const std::filesystem::path& home) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        // lstat does not follow links, so a symbolic link is neither directory nor regular file
        // here and is passed over.
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            // The mask keeps only the permission bits, as st_mode also holds the file type.
            EXPECT_EQ(st.st_mode & 0777, 0700U) << entry.path();
        } else if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 0777, 0600U) << entry.path();
            EXPECT_EQ(read_file(entry.path()).find(kKey), std::string::npos) << "the key is stored in " << entry.path();
        }
    }
}

class EndToEnd : public ::testing::TestWithParam<Dialect> {};

TEST_P(EndToEnd, APromptWritesAFileRunsTheShellAndIsStored) {
    const Dialect dialect = GetParam();
    Launch launch(dialect);
    launch.script_tool_turn();
    const auto result = launch.run();
    // Stops here on a failed run, since the checks below rely on its files, output and requests.
    ASSERT_EQ(result.status, 0) << result.err << result.out;

    EXPECT_EQ(read_file(launch.dir / "hello.txt"), "hello\n");
    EXPECT_EQ(read_file(launch.dir / "where.txt"), launch.dir.path().string() + "\n");

    const auto lines = json_lines(result.out);
    ASSERT_GE(lines.size(), 2U) << result.out;
    EXPECT_EQ(lines.front().at("type"), "run.started");
    EXPECT_EQ(lines.front().at("schema_version"), 1);
    EXPECT_EQ(lines.front().at("model"), kModel);
    const Json& done = lines.back();
    EXPECT_EQ(done.at("type"), "turn.completed");
    EXPECT_EQ(done.at("stop_reason"), "Stopped");
    EXPECT_EQ(done.at("exit_code"), 0);
    // The scripted turn holds two calls, write_file and bash; the closing answer calls nothing.
    EXPECT_EQ(done.at("tool_calls"), 2);
    // Each tool.completed closes the open tool.started of its id (Ollama's ids repeat across rounds).
    std::size_t usage_lines = 0, started = 0, completed = 0;
    std::set<std::string> open_calls;
    for (const auto& line : lines) {
        const std::string type = line.at("type");
        if (type == "usage") ++usage_lines;
        if (type == "tool.started") {
            // Inserting fails while the same id is still open, and the erase on completion frees
            // it, so an id may return in a later round but not overlap itself.
            ++started;
            EXPECT_TRUE(open_calls.insert(line.at("id").get<std::string>()).second) << "already open";
        }
        if (type == "tool.completed") {
            ++completed;
            EXPECT_EQ(open_calls.erase(line.at("id").get<std::string>()), 1U) << "completed before it started";
        }
    }
    EXPECT_EQ(started, 2U);
    EXPECT_EQ(completed, 2U);
    EXPECT_TRUE(open_calls.empty());
    // One usage line is expected for each round, so the count in the last line has to agree with
    // the lines seen.
    EXPECT_EQ(done.at("rounds"), usage_lines);

    const auto requests = launch.server.requests();
    // One request for each scripted reply: the first is answered with write_file, the second with
    // bash, the third with the closing text.
    ASSERT_EQ(requests.size(), 3U);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        // The Ollama launch is not required to send the key.
        EXPECT_TRUE(carries_key(requests[i]) || dialect == Dialect::ollama);
        EXPECT_EQ(Json::parse(requests[i].body).at("model"), kModel);
        // Each request repeats the conversation so far: request 0 has no tool result, request 1
        // has that of write_file, and request 2 has both.
        EXPECT_EQ(tool_results_in(dialect, requests[i].body), i);
    }

    const auto ids = launch.session_ids();
    ASSERT_EQ(ids.size(), 1U);
    auto stored = capabilities::session::open_session(launch.sessions_dir(), *ids.begin());
    ASSERT_TRUE(stored) << stored.error().to_string();
    const auto& messages = stored->snapshot.messages;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().text, kPrompt);
    std::size_t results = 0;
    // A message that answers a tool call carries its id, so the two calls of the turn must leave
    // two such messages in the store.
    for (const auto& message : messages) results += message.tool_call_id.has_value();
    EXPECT_EQ(results, 2U);
    expect_private_home(launch.qhome());
}

INSTANTIATE_TEST_SUITE_P(Dialects, EndToEnd,
                         ::testing::Values(Dialect::chat, Dialect::responses, Dialect::anthropic, Dialect::ollama),
                         [](const auto& info) {
                             std::string name = ds::dialect_name(info.param);
                             // Test names in GoogleTest may not contain hyphens, so
                             // chat-completions becomes chatcompletions.
                             std::erase(name, '-');
                             return name;
                         });

// Each row queues its replies in script, runs with its own options, and then inspects the result.
// All rows use the chat dialect and a new Launch, so no files or queued replies carry over from
// one row to the next.
TEST(EndToEndVariants, HeadlessRunVariants) {
    struct Case {
        const char* what;
        std::function<void(Launch&)> script;
        std::vector<std::string> extra;
        int status;
        std::function<void(Launch&, const testing::ProcessResult&)> check;
    };
    const std::vector<Case> cases{
        {"text format", [](Launch& l) { l.script_tool_turn(); }, {"-y"}, 0,
         [](Launch& l, const testing::ProcessResult& r) {
             // The whole of standard output is the closing answer, so tool activity must not be
             // printed there in text format.
             EXPECT_EQ(r.out, "Done.\n");
             EXPECT_TRUE(std::filesystem::exists(l.dir / "where.txt"));
         }},
        {"no -y: a write outside the directory is denied, bash allowed",
         [](Launch& l) { l.script_outside_write_turn(); }, {"--output-format", "jsonl"}, 2,
         [](Launch& l, const testing::ProcessResult& r) {
             // The denied call does not end the turn: the shell call after it still runs, and the
             // refusal shows in the exit status 2 and on standard error.
             EXPECT_FALSE(std::filesystem::exists(l.outside_file()));
             EXPECT_TRUE(std::filesystem::exists(l.dir / "where.txt"));
             EXPECT_NE(r.err.find("[denied] write_file (outside the workspace) requires interactive approval"),
                       std::string::npos)
                 << r.err;
             EXPECT_EQ(json_lines(r.out).back().at("exit_code"), 2);
         }},
        {"system prompt file and appended text",
         [](Launch& l) {
             l.server.push(ds::answer(Dialect::chat, "ok"));
             // The file is created inside the launch's own directory, whose path is unknown when
             // the table is built; the word PERSONA in the options is exchanged for that path
             // before the run.
             l.dir.file("persona.md", "You are the file persona 7.");
         },
         {"--output-format", "jsonl", "-y", "--system-prompt-file", "PERSONA", "--append-system-prompt",
          "Appended rule 9."},
         0,
         [](Launch& l, const testing::ProcessResult&) {
             const auto requests = l.server.requests();
             ASSERT_EQ(requests.size(), 1U);
             // Only the first message is searched, so both texts must have reached the model
             // there, not in a later message.
             const std::string system = Json::parse(requests[0].body).at("messages").at(0).dump();
             EXPECT_NE(system.find("You are the file persona 7."), std::string::npos) << system;
             EXPECT_NE(system.find("Appended rule 9."), std::string::npos) << system;
         }},
        {"401", [](Launch& l) {
             l.server.push(test_peers::ScriptedReply::json(401, R"({"error":{"message":"bad key","type":"auth"}})"));
         },
         {"--output-format", "jsonl", "-y"}, 1,
         [](Launch&, const testing::ProcessResult& r) {
             bool error_line = false;
             for (const auto& line : json_lines(r.out)) error_line |= line.at("type") == "error";
             EXPECT_TRUE(error_line) << r.out;
         }},
        {"a stream cut on every attempt", [](Launch& l) {
             // Twelve cut replies are queued so that repeated attempts meet the same failure. Each
             // sends a piece of text and then closes the connection without a finish or end
             // marker.
             for (int i = 0; i < 12; ++i) {
                 auto cut = test_peers::chat_sse::reply({test_peers::chat_sse::content("par")});
                 cut.cut_after_chunks = test_peers::ScriptedReply::Cut::close;
                 l.server.push(std::move(cut));
             }
         },
         {"--output-format", "jsonl", "-y"}, 1, nullptr},
        {"unreadable --prompt-file", [](Launch&) {}, {"--prompt-file", "/nonexistent/prompt.txt"}, 2,
         [](Launch& l, const testing::ProcessResult&) { EXPECT_TRUE(l.server.requests().empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Launch launch(Dialect::chat);
        c.script(launch);
        // The choice depends on the row's label, so renaming that row without changing this string
        // would add -p to its command line.
        const bool with_prompt = std::string(c.what) != "unreadable --prompt-file";
        std::vector<std::string> extra = c.extra;
        for (auto& word : extra) {
            if (word == "PERSONA") word = (launch.dir / "persona.md").string();
        }
        const auto result = with_prompt ? launch.run(extra) : launch.run(extra, std::nullopt);
        EXPECT_EQ(result.status, c.status) << result.err << result.out;
        // A row may leave check empty, and calling an empty std::function would throw.
        if (c.check) c.check(launch, result);
    }
}

// The first run creates a session, an outside process then takes its lease, and a second run asks
// to resume it. That run must succeed by storing the new turn under a second id while the event
// file of the held session keeps its exact bytes.
TEST(EndToEndVariants, ResumingASessionHeldByAnotherProcessContinuesInACopy) {
    Launch launch(Dialect::chat);
    launch.server.push(ds::answer(Dialect::chat, "first"));
    ASSERT_EQ(launch.run().status, 0);
    const auto ids = launch.session_ids();
    ASSERT_EQ(ids.size(), 1U);
    const std::string held = *ids.begin();
    const auto lease = capabilities::session::lease_path(launch.sessions_dir(), held);
    ASSERT_TRUE(lease);
    const auto events = capabilities::session::events_path(launch.sessions_dir(), held);
    ASSERT_TRUE(events);
    // Taken before the lease is held and the second run starts, as the reference for the
    // comparison at the end.
    const std::string before = read_file(*events);

    // flock(1) holds the lease until its sleep ends.
    const std::string holder = "flock -n " + lease->string() + " sleep 20 >/dev/null 2>&1 & echo $!";
    // The shell puts flock in the background and prints its process id, which is the only text on
    // the pipe because the output of flock itself is redirected.
    FILE* started = ::popen(holder.c_str(), "r");
    ASSERT_NE(started, nullptr);
    char pid_text[32] = {};
    // The id is needed to end the holder later, so the test cannot go on without it.
    ASSERT_NE(std::fgets(pid_text, sizeof pid_text, started), nullptr);
    ::pclose(started);
    ::usleep(300'000);

    // The first answer was used up by the first run, so the resumed turn needs a reply of its own.
    launch.server.push(ds::answer(Dialect::chat, "second"));
    const auto result = launch.run({"--output-format", "jsonl", "-y", "--resume", held});
    ::kill(std::atoi(pid_text), SIGTERM);
    EXPECT_EQ(result.status, 0) << result.err << result.out;
    const auto after = launch.session_ids();
    // One id belongs to the held session and the other to the copy; a count of 1 would mean that
    // no separate session was stored.
    EXPECT_EQ(after.size(), 2U) << "a copy holds the new turn";
    EXPECT_EQ(read_file(*events), before) << "the held session is left as it was";
}

}  // namespace
}  // namespace quorvel::cli
