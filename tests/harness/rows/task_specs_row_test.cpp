// `/spec` over a real session log: paging with pins first, the argument grammar, the pin limits
// and budget, unpin and show of missing messages, a running turn, pins after an undone turn, and
// the row's mount.
#include "harness/plugins/task_specs_row.hpp"

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/registries.hpp"
#include "harness/plugins/replay_model.hpp"
#include "plexus/app.hpp"

#include "../fixture.hpp"

namespace quorvel::harness {
namespace task_specs_row_test {

namespace ev = kernel::session::ev;
using nlohmann::json;

// Every test drives one command handle against agent "s1" through the same path a user's input
// takes. say() writes messages straight into the session log, run() carries one input to its end,
// ok() and error() wrap run() for the two expected outcomes, and retention() reads back what the
// command committed. Checking both the answer and the log shows whether a refused change left a
// record behind.
class SpecCommandTest : public testing::HarnessFixture {
protected:
    CommandHandle command = task_specs::make_spec_command();
    AgentRef agent;

    void SetUp() override {
        testing::HarnessFixture::SetUp();
        agent = make("s1");
    }
    // A model whose window sets the budget: a quarter of it, at most 64 KiB.
    void mount_model(std::uint32_t window) {
        // The replay lists are empty because no test here asks the model for a reply; the window
        // is what counts. A window of 400 gives a budget of 100 bytes, 4,000 gives 1,000, and
        // 1,000,000 would give 250,000 but is capped at 65,536.
        auto model = std::make_shared<llm::ReplayModel>(std::vector<plexus::ReplayStep>{}, std::vector<std::string>{},
                                                        window, false);
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(model)));
    }
    // One turn holding one user message; answers the message's seq.
    std::uint64_t say(const std::string& text) {
        // Each call opens a turn of its own, so the first message is in turn 1 and the second in
        // turn 2. Tests that write turn numbers as literals depend on this count.
        const std::uint64_t turn = agent->session()->turn() + 1;
        agent->session()->advance_turn(turn);
        commit(agent, ev::TurnStart{turn});
        return commit(agent, ev::UserMessage{turn, text, {}});
    }
    CommandResult run(const std::string& input) { return testing::run_async(command->run(agent, input)); }
    // EXPECT is used since ASSERT cannot return from a function with a value. A failed command
    // yields null JSON instead of being parsed.
    json ok(const std::string& input) {
        auto r = run(input);
        EXPECT_TRUE(r) << input << ": " << r.error().to_string();
        return r ? json::parse(*r) : json();
    }
    std::string error(const std::string& input) {
        auto r = run(input);
        EXPECT_FALSE(r) << input << ": " << (r ? *r : "");
        return r ? std::string() : r.error().message();
    }
    // Counts records, not current pins: a pin followed by its unpin gives two entries, and so does
    // pinning the same message twice. Log order is kept, so back() is the newest change.
    std::vector<ev::ContextRetention> retention() const {
        std::vector<ev::ContextRetention> out;
        for (const LogRecord& r : session::log_events(*agent->session()))
            if (const auto* e = std::get_if<ev::ContextRetention>(&r.event)) out.push_back(*e);
        return out;
    }
    // Keeps the order of the answer, which the paging tests compare. The list must hold an "items"
    // array, because a lookup on const JSON does not insert a missing key.
    static std::vector<std::uint64_t> seqs(const json& list) {
        std::vector<std::uint64_t> out;
        for (const json& item : list["items"]) out.push_back(item["seq"].get<std::uint64_t>());
        return out;
    }
};

// One text serves three refusals: too many bytes, too many messages and a blank message. The total
// includes the message being pinned, so the callers choose numbers that show which limit was hit.
std::string budget_text(std::uint64_t total, std::uint64_t budget) {
    return "Task specification budget exceeded (" + std::to_string(total) + " / " + std::to_string(budget) +
           " UTF-8 bytes; at most 8 messages). Unpin another message or shorten this specification.";
}

// 3 pinned and 40 unpinned: the pins, then the 29 newest; the next page holds the other 11.
TEST_F(SpecCommandTest, ListShowsPinsFirstThenPagesTheNewest) {
    mount_model(1'000'000);
    std::vector<std::uint64_t> messages;
    for (int i = 0; i < 43; ++i) messages.push_back(say("message " + std::to_string(i)));
    // Pinned in an order that is neither oldest first nor newest first. The list is expected to
    // answer 2, 30, 41, so pins are sorted by message and not by when they were pinned.
    const std::vector<std::uint64_t> pinned = {messages[30], messages[2], messages[41]};
    for (std::uint64_t seq : pinned) ASSERT_TRUE(ok("pin " + std::to_string(seq))["pinned"].get<bool>());

    std::vector<std::uint64_t> unpinned;  // newest first
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (std::find(pinned.begin(), pinned.end(), *it) == pinned.end()) unpinned.push_back(*it);

    // Empty input must behave as "list" does.
    const json first = ok("");
    EXPECT_EQ(first, ok("list"));
    std::vector<std::uint64_t> expected = {messages[2], messages[30], messages[41]};
    // A first page holds 32 items here, the 3 pins and 29 others, so pins take room from the page.
    expected.insert(expected.end(), unpinned.begin(), unpinned.begin() + 29);
    EXPECT_EQ(seqs(first), expected);
    // The cursor is the seq of the last unpinned item shown. It works as an exclusive bound:
    // passing it back starts the next page at unpinned[29], with no item repeated or skipped.
    EXPECT_EQ(first["next_before"], unpinned[28]);
    EXPECT_EQ(first["session_id"], "s1");
    EXPECT_EQ(first["pinned_count"], 3);
    EXPECT_EQ(first["pinned_bytes"], 29);  // "message 2", "message 30" and "message 41"
    EXPECT_EQ(first["budget_bytes"], 65536);
    EXPECT_TRUE(first["items"][0]["pinned"].get<bool>());
    EXPECT_FALSE(first["items"][3]["pinned"].get<bool>());

    const json second = ok("list " + std::to_string(unpinned[28]));
    // The pins come first on the later page too, whatever the bound. The 11 remaining messages
    // fit, so there is no further cursor.
    expected = {messages[2], messages[30], messages[41]};
    expected.insert(expected.end(), unpinned.begin() + 29, unpinned.end());
    EXPECT_EQ(seqs(second), expected);
    EXPECT_TRUE(second["next_before"].is_null());
}

TEST_F(SpecCommandTest, ItemsAndAnswersInTheirExactShape) {
    mount_model(400);
    const std::uint64_t seq = say("build the parser");
    const std::vector<LogRecord> log = session::log_events(*agent->session());
    // The timestamp differs from run to run, so it is taken from the log. This must happen before
    // the pin below, while the user message is still the last record.
    const std::uint64_t at = log.back().at;
    const std::string s = std::to_string(seq);
    // The raw text is compared, not parsed JSON, so key order and the absence of spaces are part
    // of what is checked.
    EXPECT_EQ(*run("list"), R"({"session_id":"s1","items":[{"seq":)" + s + R"(,"turn":1,"at":)" + std::to_string(at) +
                                R"(,"bytes":16,"preview":"build the parser","pinned":false}],"next_before":null,)"
                                R"("pinned_count":0,"pinned_bytes":0,"budget_bytes":100})");
    EXPECT_EQ(*run("pin " + s), R"({"seq":)" + s + R"(,"pinned":true})");
    EXPECT_EQ(*run("show " + s), R"({"seq":)" + s + R"(,"text":"build the parser","pinned":true,"bytes":16,)"
                                     R"("budget_bytes":100,"pinned_bytes":16})");
    const std::vector<ev::ContextRetention> pins = retention();
    ASSERT_EQ(pins.size(), 1u);
    // The record holds the turn, the message's seq, the pinned flag, the byte count and a digest,
    // but not the text itself. Showing a pinned message therefore still needs the original in the
    // log.
    EXPECT_EQ(pins[0], (ev::ContextRetention{1, seq, true, 16, hash::sha256_hex("build the parser")}));
    EXPECT_EQ(*run("unpin " + s), R"({"seq":)" + s + R"(,"pinned":false})");
    EXPECT_EQ(ok("list")["pinned_count"], 0);
}

TEST_F(SpecCommandTest, ArgumentGrammar) {
    mount_model(400);
    const std::uint64_t seq = say("a message");
    const std::string usage = std::string(task_specs::kUsageText);
    struct Case {
        std::string input;
        std::string error;
    };
    // A sequence must be all digits and fit 64 bits: 18446744073709551616 is one more than the
    // largest value and is refused like "5x". Extra words, unknown verbs and upper case give the
    // usage text. Show, pin and unpin need a number, while list can go without.
    const Case cases[] = {
        {"pin 5x", "Invalid message sequence"},
        {"list -1", "Invalid message sequence"},
        {"show 18446744073709551616", "Invalid message sequence"},
        {"pin 5 6", usage},
        {"list 1 2", usage},
        {"drop 5", usage},
        {"PIN 5", usage},
        {"show", "Select a message first"},
        {"pin", "Select a message first"},
        {"unpin", "Select a message first"},
        {"show 99999", "Original message is missing or withdrawn"},
        {"pin 99999", "Original message is missing or withdrawn"},
    };
    for (const Case& c : cases) EXPECT_EQ(error(c.input), c.error) << c.input;
    // No refused input may leave a record.
    EXPECT_TRUE(retention().empty());
    // The bound is exclusive: listing before the message's own seq finds nothing, and before seq +
    // 1 finds it. The second input also shows that repeated, leading and trailing spaces are
    // ignored.
    EXPECT_EQ(seqs(ok("list " + std::to_string(seq))), std::vector<std::uint64_t>{});
    EXPECT_EQ(seqs(ok("  list   " + std::to_string(seq + 1) + "  ")), std::vector<std::uint64_t>{seq});
}

TEST_F(SpecCommandTest, PinLimitsAndBudget) {
    mount_model(4000);  // a budget of 1,000 bytes
    std::vector<std::uint64_t> seqs_;
    for (int i = 0; i < 9; ++i) seqs_.push_back(say("spec " + std::to_string(i)));  // 6 bytes each
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(run("pin " + std::to_string(seqs_[i])));
    // A ninth distinct pin fails although its bytes fit; pinning a pinned one again at 8 commits.
    EXPECT_EQ(error("pin " + std::to_string(seqs_[8])), budget_text(54, 1000));
    // Pinning again adds no ninth message, so the count limit does not apply. The log then holds 8
    // first pins and this one, 9 records, with none from the refused pin.
    EXPECT_TRUE(run("pin " + std::to_string(seqs_[3])));
    EXPECT_EQ(retention().size(), 9u);

    const std::uint64_t blank = say(" \t\n ");
    // Frees a place so that the count limit cannot cause the next refusal. Seven pins of 6 bytes
    // remain, 42 in total.
    ASSERT_TRUE(run("unpin " + std::to_string(seqs_[0])));
    // 42 + 4 bytes is far below 1,000 and this would be only the eighth pin, so what is refused is
    // a message of nothing but whitespace.
    EXPECT_EQ(error("pin " + std::to_string(blank)), budget_text(46, 1000));
    // 42 + 959 = 1,001, one byte over.
    const std::uint64_t large = say(std::string(959, 'x'));
    EXPECT_EQ(error("pin " + std::to_string(large)), budget_text(1001, 1000));
    // 42 + 958 = 1,000, which shows that a total equal to the budget is still accepted.
    const std::uint64_t fits = say(std::string(958, 'y'));
    EXPECT_TRUE(run("pin " + std::to_string(fits)));
}

TEST_F(SpecCommandTest, WithoutAModelEveryPinFails) {
    const std::uint64_t seq = say("hello");
    // No model was mounted, so the budget is 0 and even 5 bytes exceed it. Listing still works and
    // reports the 0.
    EXPECT_EQ(error("pin " + std::to_string(seq)), budget_text(5, 0));
    EXPECT_EQ(ok("list")["budget_bytes"], 0);
    EXPECT_TRUE(retention().empty());
}

TEST_F(SpecCommandTest, UnpinAndShowOfMissingMessages) {
    mount_model(4000);
    const std::uint64_t kept = say("kept");
    const std::uint64_t undone = say("later undone");
    ASSERT_TRUE(run("pin " + std::to_string(undone)));
    // Turn 2 is the one say() opened for the second message, and the pin was made in it as well.
    commit(agent, ev::Interrupted{2, /*undone=*/true});

    // Not pinned: unpin succeeds and commits nothing.
    const std::size_t before = retention().size();
    EXPECT_EQ(*run("unpin " + std::to_string(kept)), R"({"seq":)" + std::to_string(kept) + R"(,"pinned":false})");
    EXPECT_EQ(retention().size(), before);

    // The pin's turn was undone with it, so its message is no candidate and no pin any more.
    EXPECT_EQ(error("show " + std::to_string(undone)), "Original message is missing or withdrawn");

    // A pin that outlives its message (pinned in a later turn): shown with the bracketed text.
    const std::uint64_t third = say("third");
    // Moves to a turn with no message of its own, so the record below belongs to a later turn than
    // all the messages so far.
    agent->session()->advance_turn(4);
    // Committed directly because the command refuses to pin a seq it cannot find. No message has
    // this seq, which leaves a pin without a source.
    commit(agent, ev::ContextRetention{4, undone + 1000, true, 7, hash::sha256_hex("vanished")});
    // A missing message can be shown as long as it is pinned; without a pin the same request is an
    // error, as above.
    const json shown = ok("show " + std::to_string(undone + 1000));
    EXPECT_EQ(shown["text"], "[Original message is missing or withdrawn. Unpin this specification to recover.]");
    EXPECT_TRUE(shown["pinned"].get<bool>());
    const json list = ok("list");
    EXPECT_EQ(list["items"][0]["preview"], "Missing source — unpin to recover");
    // With no message to read, the turn falls back to 0, while the byte count below comes from the
    // pin record.
    EXPECT_EQ(list["items"][0]["turn"], 0);
    EXPECT_EQ(list["items"][0]["bytes"], 7);
    // Every pin is checked first: the missing one stops a new pin until it is unpinned.
    EXPECT_EQ(error("pin " + std::to_string(third)),
              "Task specification #1 is missing or withdrawn. Unpin it before continuing.");
    // Unpinning must work without the source, or this pin would block every new one for good.
    ASSERT_TRUE(run("unpin " + std::to_string(undone + 1000)));
    // An unpin is appended as a record of its own, with the flag off and a byte count of 0.
    EXPECT_EQ(retention().back(), (ev::ContextRetention{4, undone + 1000, false, 0, hash::sha256_hex("")}));
    EXPECT_TRUE(run("pin " + std::to_string(third)));

    // Texts over 1 MiB are not shown.
    const std::uint64_t huge = say(std::string(task_specs::kMaxShownBytes + 1, 'z'));
    // The text is one byte over the limit, the smallest size that is refused.
    EXPECT_EQ(error("show " + std::to_string(huge)), "Message exceeds review limit; it cannot be pinned");
}

// A pin made between turns after the newest turn was undone is filed under a turn that still
// counts; under the undone turn it would be dropped by every replay.
TEST_F(SpecCommandTest, APinAfterAnUndoneTurnHolds) {
    mount_model(4000);
    const std::uint64_t first = say("first task");
    say("mistake");
    commit(agent, ev::Interrupted{2, /*undone=*/true});
    // Undoing a turn does not move the session's counter back. The pin therefore cannot simply use
    // the current turn, which is 2, and has to be filed under turn 1.
    ASSERT_EQ(agent->session()->turn(), 2u);
    ASSERT_TRUE(run("pin " + std::to_string(first)));
    EXPECT_EQ(retention().back().turn, 1u);
    const json list = ok("list");
    EXPECT_EQ(list["pinned_count"], 1);
    EXPECT_EQ(seqs(list), std::vector<std::uint64_t>{first});
}

TEST_F(SpecCommandTest, ARunningTurnRefusesChanges) {
    mount_model(4000);
    const std::uint64_t seq = say("spec");
    // Pinned while idle, so that both changes below would succeed but for the running turn: there
    // is a pin to remove, and pinning it again is allowed.
    ASSERT_TRUE(run("pin " + std::to_string(seq)));
    agent::set_status(*agent, AgentStatus::Working);
    EXPECT_EQ(error("unpin " + std::to_string(seq)), "Stop the running turn before changing task specifications");
    EXPECT_EQ(error("pin " + std::to_string(seq)), "Stop the running turn before changing task specifications");
    EXPECT_EQ(retention().size(), 1u);
    EXPECT_TRUE(run("list"));  // reading needs no idle agent
    EXPECT_TRUE(run("show " + std::to_string(seq)));
    agent::set_status(*agent, AgentStatus::Idle);
}

TEST_F(SpecCommandTest, ImagesAreRefused) {
    // "list" is valid on its own, so the attached image alone causes the refusal.
    auto r = testing::run_async(command->run_with_images(agent, "list", {kernel::ImageContent{}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kNoImagesText);
}

TEST(TaskSpecificationsRow, MountsTheCommandAndItsNote) {
    // Each call builds its own registry and app, so the two mounts share nothing. Both register
    // the same plugins and differ just in whether "commands" has an entry.
    const auto mount = [](bool with_commands) {
        plexus::PluginRegistry registry;
        for (auto& row : registries::registry_rows()) plexus::plugin::register_plugin(registry, std::move(row));
        plexus::plugin::register_plugin(registry, task_specs::task_specifications_row());
        std::vector<plexus::RowEntry> entries{{"operations", "operations", {}, false}};
        if (with_commands) entries.push_back({"commands", "commands", {}, false});
        entries.push_back({"task-specifications", "task-specifications", {}, false});
        plexus::App app = plexus::context::new_root_context(std::move(registry), entries);
        Result<void> mounted = testing::run_async(plexus::mount_rows(app, plexus::enabled_entries(app)));
        std::vector<std::string> notes;
        bool registered = false;
        // The context is read only after a successful mount, and inside the lambda because the app
        // is destroyed on return.
        if (mounted) {
            notes = operations::collect(app.root_context(), DescriptionKind::Knob);
            auto store = plexus::service::lookup<plexus::seams::Commands>(app.root_context());
            registered = store && commands::contains(*store, "spec");
        }
        return std::make_tuple(std::move(mounted), notes, registered);
    };
    auto [mounted, notes, registered] = mount(true);
    ASSERT_TRUE(mounted) << mounted.error().to_string();
    EXPECT_TRUE(registered);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("TASK SPECIFICATIONS — the user can select original messages")) << notes[0];
    // Registering the plugins is not enough: without an entry for "commands" the mount fails
    // instead of leaving the command out silently.
    EXPECT_FALSE(std::get<0>(mount(false)));
}

}  // namespace task_specs_row_test
}  // namespace quorvel::harness
