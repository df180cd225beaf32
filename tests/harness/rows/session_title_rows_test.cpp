// Session titles in whole turns over the wire: what a side-call model's answer becomes, the first
// prompt when the model is too slow, one request per untitled session at a time, a title someone
// else logged meanwhile, a fork's inherited title, and a title task dropped before it finished.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "harness/model_catalog.hpp"
#include "harness/plugins/session_title_rows.hpp"
#include "harness/session_title.hpp"
#include "harness/title_task.hpp"
#include "../policy/policy_support.hpp"

namespace quorvel::harness {
namespace session_title_test {

namespace ev = kernel::session::ev;
using namespace std::chrono_literals;

// A conversation model and a utility model on two scripted servers, both title rows mounted.
class TitleTree {
public:
    // The defaults give a tree with the real clock, no row configuration and a utility model. A
    // test replaces just the part it is about.
    explicit TitleTree(Clock& clock = system_clock(), std::string_view config = {}, AgentSpec spec = named("titled"),
                       bool with_utility = true) {
        LoopRow row;
        row.working_dir = "/";
        row.stream_idle_ms = 10000;
        turn_ = std::make_unique<testing::WireTurn>(testing::chat_provider(conversation, env_),
                                                    std::vector<std::shared_ptr<kernel::AgentTool>>{}, row,
                                                    std::move(spec));
        if (with_utility) {
            // The utility provider talks to the `side` server, apart from the conversation. A
            // title request therefore cannot use up a reply meant for the turn, and
            // side.requests() counts title requests alone.
            auto utility = std::make_shared<plexus::Provider>(testing::chat_provider(side, env_));
            EXPECT_TRUE(plexus::service::fill<plexus::seams::LlmUtility>(turn_->root(), utility));
        }
        // model_row() fills the `session-title` seam; the row mounted after it is the one that
        // acts on prompts. The clock goes to the first of them, which applies the time limit.
        EXPECT_TRUE(turn_->mount(session_title::model_row(clock), config.empty() ? plexus::RowConfig{} : testing::config_of(config)));
        EXPECT_TRUE(turn_->mount(session_title::on_first_prompt_row()));
    }

    static AgentSpec named(std::string id) {
        AgentSpec spec;
        spec.session_id = std::move(id);
        return spec;
    }

    void send(const std::string& prompt) {
        // One conversation reply is queued for each prompt, before the prompt is sent, because the
        // scripted server answers from its queue.
        conversation.push(testing::chat_text("on it"));
        TurnOutcome outcome = turn_->send(prompt);
        EXPECT_EQ(outcome.reply, "on it") << outcome.message.value_or("");
    }

    // The `titled` events past the inherited ones, once there are `count` of them (or 10 s passed).
    std::vector<ev::Titled> titles(std::size_t count = 1) {
        // The title is made by a task that may outlast the turn, so send() can return before the
        // title is logged. That is why this polls. When time runs out it returns what it has, and
        // callers must check the size themselves.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::vector<ev::Titled> found;
        do {
            // The log is read again from the start on each pass, so without this the same title
            // would be counted repeatedly.
            found.clear();
            const auto records = session::log_events(*turn_->agent()->session());
            // Starts after the inherited records. In a fork with 2 of them, the parent's title at
            // index 1 is skipped.
            for (std::size_t i = turn_->agent()->session()->metadata().inherited; i < records.size(); ++i)
                if (const auto* t = std::get_if<ev::Titled>(&records[i].event)) found.push_back(*t);
            // At least `count` is enough, and any surplus is returned too, so a test that expects
            // exactly one title also notices a second.
            if (found.size() >= count) break;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return found;
    }

    // The side server's back end, as the `models` seam would open it.
    capabilities::provider::ProviderPtr side_provider() { return testing::chat_provider(side, env_); }
    Session& session() { return *turn_->agent()->session(); }
    const testing::WireTurn& turn() const { return *turn_; }

    // Declared before the turn so that the runtime, and the title tasks on it, end first.
    test_peers::ScriptedModelServer conversation;
    test_peers::ScriptedModelServer side;

private:
    EnvSnapshot env_ = EnvSnapshot::from_map({});
    std::unique_ptr<testing::WireTurn> turn_;
};

std::string hundred_byte_answer() {
    // The full stop is byte 20 and has no space after it, so `parser.Immediately` is one word and
    // the text has only five. A limit of eight words could not shorten it; the expected title
    // needs the cut by length, followed by the removal of the full stop.
    std::string answer = "Ship the new parser.Immediately " + std::string(68, 'x');
    EXPECT_EQ(answer.size(), 100u);
    return answer;
}

TEST(SessionTitleRows, TheModelsAnswerIsCleanedIntoTheTitle) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string prompt;
        std::string title;
    };
    // The pieces are joined before cleaning, so a quote opened in the first may close in the
    // second. Of several lines the first that is not blank is used. An answer that cleans to
    // nothing falls back to the prompt, which is cleaned as well: `Tidy the README.` loses its
    // full stop.
    const std::vector<Case> cases = {
        {"quoted sentence with a full stop", {"\"Fix the login", " bug.\""}, "the login form refuses good passwords",
         "Fix the login bug"},
        {"several lines", {"\n  \n", "Parser rewrite\r\nand a second thought\n"}, "rewrite the parser",
         "Parser rewrite"},
        // Reading stops past 512 bytes: what was read is blank, so the first prompt names the session.
        {"600 bytes streamed", {std::string(300, '\n'), std::string(220, '\n'), "Never read" + std::string(70, ' ')},
         "Why does the cache miss?", "Why does the cache miss?"},
        {"twelve words", {"one two three four five six seven eight nine ten eleven twelve"}, "count for me",
         "one two three four five six seven eight"},
        {"100 ASCII bytes", {hundred_byte_answer()}, "ship it", "Ship the new parser"},
        {"nothing but quotes and full stops", {"\"...\""}, "Tidy the README.", "Tidy the README"},
    };
    for (const Case& c : cases) {
        // A new tree for each case gives it an untitled session and an empty request list. In a
        // shared tree the second case would ask for no title at all.
        TitleTree tree;
        std::vector<std::string> stream;
        // Each piece is sent as a content chunk of its own, so the test covers the joining of a
        // streamed answer too.
        for (const std::string& piece : c.pieces) stream.push_back(test_peers::chat_sse::content(piece));
        stream.push_back(test_peers::chat_sse::finish("stop"));
        stream.push_back(test_peers::chat_sse::done());
        // The side reply is queued before the prompt is sent, because the prompt is what starts
        // the title request.
        tree.side.push(test_peers::chat_sse::reply(stream));
        tree.send(c.prompt);

        const std::vector<ev::Titled> titles = tree.titles();
        ASSERT_EQ(titles.size(), 1u) << c.name;
        EXPECT_EQ(titles[0].title, c.title) << c.name;
        // A generated title is not marked as set by the user, unlike the one a person logs in a
        // later test.
        EXPECT_FALSE(titles[0].user_set) << c.name;
        EXPECT_EQ(titles[0].turn, tree.session().turn()) << c.name;
        EXPECT_EQ(tree.side.requests().size(), 1u) << c.name;
    }
}

TEST(SessionTitleRows, TheSideRequestCarriesTheInstructionThePromptAndTheTokenLimitOnly) {
    // The limit comes from the row's configuration and must reach the request body as
    // `max_tokens`.
    TitleTree tree(system_clock(), "max_tokens = 24");
    tree.side.push(testing::chat_text("Long prompts"));
    // 2,001 characters of two bytes each: the request carries the first 2,000 characters.
    std::string prompt;
    for (int i = 0; i < 2001; ++i) prompt += "\u00e9";
    tree.send(prompt);
    // Waiting for the title first ensures that the side request has been received before its body
    // is read.
    ASSERT_EQ(tree.titles().size(), 1u);

    ASSERT_EQ(tree.side.requests().size(), 1u);
    const auto body = nlohmann::json::parse(tree.side.requests()[0].body);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], std::string(session_title::kSystemText));
    EXPECT_EQ(body["messages"][1]["role"], "user");
    // 2,000 characters of two bytes each are 4,000 bytes. A cut by bytes would keep half as many
    // characters.
    EXPECT_EQ(body["messages"][1]["content"].get<std::string>(), prompt.substr(0, 4000));
    EXPECT_EQ(body["max_tokens"], 24);
    EXPECT_FALSE(body.contains("tools"));
}

TEST(SessionTitleRows, AModelSlowerThanTheTimeLimitLeavesTheFirstPrompt) {
    // The injected clock lets the time-out pass at once; the model would answer only after 5 s.
    testing::SleepLog clock;
    // The row is given 3 seconds and the server 5, so the limit comes first even if the waiting
    // were real.
    TitleTree tree(clock, "timeout_secs = 3");
    test_peers::ScriptedReply slow = testing::chat_text("Too late");
    slow.header_delay = 5000ms;
    tree.side.push(slow);
    tree.send("Profile the importer.");

    const std::vector<ev::Titled> titles = tree.titles();
    ASSERT_EQ(titles.size(), 1u);
    // The fallback prompt goes through the same cleaning as an answer and loses its full stop.
    EXPECT_EQ(titles[0].title, "Profile the importer");
    const auto sleeps = clock.sleeps();
    // The recorded waits are searched for 3000 ms and not compared as a whole list, since other
    // waits may go through the same clock.
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 3000ms), sleeps.end()) << "the limit is timeout_secs";
    tree.side.stop();
}

TEST(SessionTitleRows, AVeryLongTimeLimitIsHeldAtTheLongestWaitNotWrappedIntoNone) {
    testing::SleepLog clock;
    // This is the largest signed 64-bit number. Taken as seconds, it overflows as soon as it is
    // multiplied into milliseconds or nanoseconds, and a wrapped value could be negative, which
    // means no wait at all.
    TitleTree tree(clock, "timeout_secs = 9223372036854775807");
    tree.side.push(testing::chat_text("Kept waiting"));
    tree.send("Wait for the model.");
    // Either the answer or the first prompt may win here, because the injected clock does not
    // really wait. The test therefore checks that there is one title but not what it says.
    ASSERT_EQ(tree.titles().size(), 1u);
    const auto sleeps = clock.sleeps();
    ASSERT_FALSE(sleeps.empty());
    // A signed 64-bit count of nanoseconds holds about 292 years, so a limit held at that maximum
    // passes this bound of 200 years, while a wrapped one falls far below it.
    EXPECT_GE(sleeps.front(), std::chrono::hours(24 * 365 * 200)) << "the limit wrapped round";
    tree.side.stop();
}

TEST(SessionTitleRows, TwoQuickUserMessagesStartOneRequestAndTheTitleComesFromTheFirst) {
    TitleTree tree;
    test_peers::ScriptedReply slow = testing::chat_text("   ");  // cleans to nothing: the first prompt is used
    // The delay keeps the first title request open while the second prompt is sent, so that the
    // second finds a request already running.
    slow.header_delay = 700ms;
    tree.side.push(slow);
    tree.send("first things first");
    tree.send("second thoughts");

    const std::vector<ev::Titled> titles = tree.titles();
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].title, "first things first");
    EXPECT_EQ(tree.side.requests().size(), 1u);

    // A titled session asks no more.
    tree.send("third time");
    // A request that should not happen cannot be waited for, so the test allows a fixed time in
    // which a wrong one would show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(tree.side.requests().size(), 1u);
    EXPECT_EQ(tree.titles().size(), 1u);
}

TEST(SessionTitleRows, WithoutAUtilityModelTheConversationsSelectionIsOpened) {
    struct Case {
        const char* name;
        std::string current;
        std::optional<std::string> open_failure;
        std::string title;
        std::size_t side_requests;
    };
    // The first case uses the model's answer. In the other two no provider is obtained, so the
    // prompt becomes the title and the side server sees no request. An empty selection must not
    // even be tried, which is why `opened` stays empty there.
    const std::vector<Case> cases = {
        {"the selection opens", "m1", std::nullopt, "Selected model title", 1},
        {"opening fails", "m1", "no key for m1", "use the selection", 0},
        {"no current selection", "", std::nullopt, "use the selection", 0},
    };
    for (const Case& c : cases) {
        TitleTree tree(system_clock(), {}, TitleTree::named("titled"), /*with_utility=*/false);
        // Queued for all three cases, so a request made by mistake would get an answer and appear
        // both in the title and in the count.
        tree.side.push(testing::chat_text("Selected model title"));
        auto catalog = std::make_shared<ModelCatalog>();
        catalog->current_model = c.current;
        // Shared with the callback, which records each id it is asked for. This tells a failed
        // opening apart from one that was never attempted.
        auto opened = std::make_shared<std::vector<std::string>>();
        capabilities::provider::ProviderPtr provider = tree.side_provider();
        std::optional<std::string> failure = c.open_failure;
        // The lambda is a coroutine, so its captures live in the function object held by the
        // catalogue, not in the coroutine frame. The catalogue has to stay alive until a started
        // call has finished. The id is taken by value and so belongs to the frame.
        catalog->open = [provider, failure, opened](std::string id) -> async::Task<OpenedModel> {
            opened->push_back(id);
            if (failure) co_return *failure;
            co_return provider;
        };
        // The rows were mounted in the tree's constructor, before this seam was filled. The case
        // that opens the selection works only if the catalogue is looked up when a title is
        // needed.
        ASSERT_TRUE(plexus::service::fill<seams::Models>(tree.turn().root(), catalog)) << c.name;
        tree.send("use the selection");

        const std::vector<ev::Titled> titles = tree.titles();
        ASSERT_EQ(titles.size(), 1u) << c.name;
        EXPECT_EQ(titles[0].title, c.title) << c.name;
        EXPECT_EQ(tree.side.requests().size(), c.side_requests) << c.name;
        EXPECT_EQ(*opened, c.current.empty() ? std::vector<std::string>{} : std::vector<std::string>{"m1"}) << c.name;
    }
}

TEST(SessionTitleRows, AnAttemptThatYieldsNothingIsTriedAgainAtTheNextMessageFromTheFirstPrompt) {
    TitleTree tree;
    tree.side.push(testing::chat_text("   "));  // blank, and the first prompt cleans to nothing either
    tree.side.push(testing::chat_text("Named at last"));
    tree.send("\"...\"");
    // The first attempt has been answered and has ended without a title before the next message.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tree.side.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The server has the request before the task has read the answer and ended. Without this pause
    // the second message could arrive while the first attempt still holds the session, and would
    // then start no request.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(tree.side.requests().size(), 1u);
    // A failed attempt logs nothing, not even an empty title, so the session still counts as
    // untitled.
    EXPECT_EQ(session::current_title(tree.session()), std::nullopt);

    tree.send("second thoughts");
    const std::vector<ev::Titled> titles = tree.titles();
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].title, "Named at last");
    ASSERT_EQ(tree.side.requests().size(), 2u);
    // The second request carries the first prompt again and not `second thoughts`, so a retry asks
    // about the same text as the attempt before it.
    const auto body = nlohmann::json::parse(tree.side.requests()[1].body);
    EXPECT_EQ(body["messages"][1]["content"], "\"...\"");
}

TEST(SessionTitleRows, ATitleLoggedWhileTheModelThinksIsKept) {
    TitleTree tree;
    test_peers::ScriptedReply slow = testing::chat_text("Generated title");
    // Leaves time to log another title after the turn has ended and before the side model answers.
    slow.header_delay = 400ms;
    tree.side.push(slow);
    tree.send("name this later");
    const auto& agent = tree.turn().agent();
    // Logged with the user flag set, while the title request is still open. The task must look for
    // a title again after the answer arrives, because its check at the start was made before this
    // commit.
    session::commit(agent->context().core(), agent->context().realm(), tree.session(),
                    ev::Titled{tree.session().turn(), "Named by the person", true});

    // Long enough for the side call to have answered and the task to have decided.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(tree.side.requests().size(), 1u);
    const std::vector<ev::Titled> titles = tree.titles();
    // One title in all: the generated one is dropped, not logged behind the person's, where it
    // would become the current title.
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].title, "Named by the person");
    EXPECT_EQ(session::current_title(tree.session()), "Named by the person");
}

TEST(SessionTitleRows, AForksInheritedTitleDoesNotCountSoTheForkIsNamedAgain) {
    AgentSpec fork = TitleTree::named("fork");
    fork.parent_session_id = "parent";
    // Equals the number of seeds below, a prompt and a title. titles() skips that many records,
    // and the fork counts as untitled although its log contains a title.
    fork.inherited = 2;
    fork.seeds = {testing::record(1, ev::UserMessage{1, "parent prompt", {}}),
                  testing::record(2, ev::Titled{1, "Parent title", false})};
    TitleTree tree(system_clock(), {}, fork);
    tree.side.push(testing::chat_text("Fork title"));
    tree.send("carry on in the fork");

    const std::vector<ev::Titled> titles = tree.titles();
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].title, "Fork title");
    ASSERT_EQ(tree.side.requests().size(), 1u);
    const auto body = nlohmann::json::parse(tree.side.requests()[0].body);
    EXPECT_EQ(body["messages"][1]["content"], "parent prompt") << "titles come from the log's first prompt";
}

TEST(SessionTitleRows, TheRowsReadTheirConfigurationAndShareOneSeam) {
    plexus::App app = plexus::context::new_root_context({}, {});
    const plexus::Context root = app.root_context();
    async::Runtime rt{async::RuntimeOptions{2}};
    // The value has the wrong type, a string where a number is needed. The failed mount must leave
    // the seam free, since the next mount in the same root has to succeed.
    auto bad = rt.block_on(session_title::model_row()->mount(root, testing::config_of("timeout_secs = \"soon\"")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("bad config: ", 0), 0u) << bad.error().message();

    ASSERT_TRUE(rt.block_on(session_title::first_prompt_row()->mount(root, testing::config_of("max_words = 2"))));
    // Both titler rows fill the same seam, so the second one is refused, whichever kind it is. The
    // lookup below finds the first still in place.
    auto second = rt.block_on(session_title::model_row()->mount(root, {}));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("session-title"), std::string::npos) << second.error().message();

    auto titler = service::lookup_session_title(*app.core, plexus::kRootRealm);
    ASSERT_TRUE(titler);
    EXPECT_EQ(titler->describe(), "first prompt, truncated");
}

// A titler that waits an hour on a bare timer: only dropping the task ends the wait early.
class HeldTitler final : public plexus::SessionTitle {
public:
    std::string describe() const override { return "held"; }
    async::Task<std::optional<std::string>> title(std::shared_ptr<const Session>) override {
        // The timer runs on the executor of the coroutine that awaits it, so it belongs to the
        // runtime that the test shuts down.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return std::string("never");
    }
};

TEST(TitleTask, ADroppedTaskLetsGoOfItsKeySoTheSessionCanBeTitledLater) {
    plexus::App app = plexus::context::new_root_context({}, {});
    SessionMetadata metadata;
    metadata.session_id = "s1";
    auto session = std::make_shared<Session>(std::move(metadata), system_session_clock());
    auto in_flight = std::make_shared<title_task::InFlight>(title_task::kInFlightPoisoned);
    // Claims the session's key first and moves it into the task, which then owns the claim. An
    // empty result means that the key is already taken.
    auto task_for = [&]() -> std::optional<title_task::TitleTask> {
        auto key = title_task::InFlightKey::claim(in_flight, "s1");
        if (!key) return std::nullopt;
        return title_task::TitleTask{std::make_shared<HeldTitler>(), session, std::move(*key), app.root_context()};
    };

    {  // never started: the runtime that would have run it was already gone
        auto task = task_for();
        ASSERT_TRUE(task);
        // The claim is held as soon as the task object exists, before anything runs.
        EXPECT_FALSE(title_task::InFlightKey::claim(in_flight, "s1")) << "one request per session at a time";
        // The key moves from the task into the coroutine, which is destroyed unstarted at the
        // closing brace. The claim has to be released by that destruction, as no line of the body
        // will run.
        auto pending = title_task::run(std::move(*task));
    }
    EXPECT_TRUE(in_flight->lock()->empty());

    {  // dropped while it waits for the titler: its runtime shuts down
        // The grace time of 100 ms is far shorter than the hour the titler waits, so shutdown
        // cannot wait for the task and has to drop it.
        async::Runtime rt{async::RuntimeOptions{.worker_threads = 2, .shutdown_grace = 100ms}};
        auto task = task_for();
        ASSERT_TRUE(task);
        // The task is a parameter taken by value and so lives in the coroutine frame; the lambda
        // captures nothing that could dangle. block_on() returns once the task has been spawned,
        // not when it is finished.
        rt.block_on([](title_task::TitleTask t) -> async::Task<void> {
            async::spawn(title_task::run(std::move(t)), "held title");
            co_return;
        }(std::move(*task)));
        // Gives the spawned task time to reach its timer, so that it is dropped in mid-wait and
        // not before its start.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(in_flight->lock()->empty());
        rt.shutdown();
    }
    // If a dropped task kept its key, the set would still hold `s1` and no later claim for that
    // session could succeed.
    EXPECT_TRUE(in_flight->lock()->empty());
    EXPECT_EQ(session::current_title(*session), std::nullopt);
}

TEST(TitleCleaning, QuotesAndMarksOfEveryWidthLeaveBothEndsAndBrokenBytesStay) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> title;
    };
    // The eight words kept come from the very beginning of a text of about two million bytes.
    const std::string many_words = [] {
        std::string text;
        for (int i = 0; i < 200000; ++i) text += "word" + std::to_string(i) + " ";
        return text;
    }();
    // The full-width stop is the three bytes E3 80 82. A stray 82, or E3 80 alone, must not be
    // taken for it, and neither may be cut away, so those titles come back unchanged. `word0` to
    // `word7` takes 47 bytes and stays whole, whereas the single word of 1,048,576 letters is over
    // the 80-byte limit and comes back as 20.
    const std::vector<Case> cases = {
        {"corner brackets", "\u300C\u91CD\u5199\u89E3\u6790\u5668\u300D", "\u91CD\u5199\u89E3\u6790\u5668"},
        {"curly quotes and a trailing mark", "\u201CFix the login!\u201D", "Fix the login"},
        {"full-width marks", "\u4FEE\u590D\u9519\u8BEF\u3002\uFF0C\uFF1B", "\u4FEE\u590D\u9519\u8BEF"},
        {"question mark stays", "Why so slow?", "Why so slow?"},
        {"a broken last byte is no mark", "Title\xC3", "Title\xC3"},
        {"a stray byte after a full stop", "Title\u3002\x82", "Title\u3002\x82"},
        {"half a full stop", "Title \xE3\x80", "Title \xE3\x80"},
        {"only quotes and full stops", "\"\u3002.\u300D", std::nullopt},
        {"a prompt of 200,000 words", many_words, "word0 word1 word2 word3 word4 word5 word6 word7"},
        {"one long quoted word", "\"" + std::string(1 << 20, 'a') + ".\"", std::string(20, 'a')},
    };
    // The limits are 8 words and 80 bytes. A text with nothing left after cleaning gives no value
    // instead of an empty title.
    for (const Case& c : cases) EXPECT_EQ(session_title::clean_title(c.text, 8, 80), c.title) << c.name;
}

TEST(TitleQuotes, TheQuoteSetHasTheDoubleAndCornerQuotesButNotTheSingleCurlyOnes) {
    // The straight single quote and the backtick belong to the set although the curly single
    // quotes do not. The code point is printed as a number, since a char32_t cannot be written to
    // a narrow stream in C++20.
    for (char32_t c : {U'"', U'\'', U'`', U'\u201C', U'\u201D', U'\u300C', U'\u300D'})
        EXPECT_TRUE(title::is_quote(c)) << static_cast<std::uint32_t>(c);
    for (char32_t c : {U'\u00AB', U'\u00BB', U'\u2018', U'\u2019', U'a'})
        EXPECT_FALSE(title::is_quote(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace session_title_test
}  // namespace quorvel::harness
