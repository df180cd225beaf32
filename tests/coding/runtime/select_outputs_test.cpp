// Keyed progress records and next-prompt suggestions through the runtime task: only what still
// belongs to the runtime's epoch and conversation is published.
#include "coding/runtime/select_outputs.hpp"

#include <gtest/gtest.h>

#include "coding/runtime/runtime_task.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using quorvel::testing::ScriptedRuntime;
using quorvel::testing::ScriptedRuntimeOptions;
namespace fe = harness::frontend;

// One `ProgressSequences` runs through the whole table, so the rows depend on their order. A
// record holds key, name, epoch and sequence: after sequence 5 in epoch 2, a second 5 and a 4 are
// refused and 6 passes. The last row has sequence 7, above anything seen in epoch 2, but falls
// because the current epoch is 3.
TEST(SelectOutputs, ProgressSequencesAdmitOnlyNewerRecordsOfTheCurrentEpoch) {
    ProgressSequences sequences;
    struct Case {
        KeyedProgressRecord record;
        std::uint64_t current;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {{1, "index", 2, 5}, 2, true},
        {{1, "index", 2, 5}, 2, false},  // same name and sequence: only the first
        {{1, "index", 2, 4}, 2, false},
        {{1, "index", 2, 6}, 2, true},
        {{2, "lint", 2, 1}, 2, true},  // another name counts apart
        {{1, "index", 1, 9}, 2, false},  // the epoch before the rebind
        {{1, "index", 3, 1}, 3, true},   // a new epoch starts afresh
        {{1, "index", 2, 7}, 3, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sequences.admit(cases[i].record, cases[i].current), cases[i].admitted) << "case " << i;
    }
}

TEST(SelectOutputs, RecordsAndSuggestionsReachTheFrontEndOnlyWhileTheyAreCurrent) {
    std::optional<async::Sender<KeyedProgressRecord>> progress;
    std::optional<async::Sender<SuggestionResult>> suggestions;
    ScriptedRuntimeOptions options;
    // Copies the senders out of the state so that the test can feed the task as its background
    // work would.
    options.prepare = [&](RuntimeState& state) {
        progress = state.feeds.progress_sender;
        suggestions = state.feeds.suggestion_sender;
    };
    ScriptedRuntime runtime(std::move(options));
    (void)progress->try_send(KeyedProgressRecord{7, "index", 0, 1});
    (void)progress->try_send(KeyedProgressRecord{7, "index", 0, 1});
    (void)progress->try_send(KeyedProgressRecord{7, "index", 4, 2});
    (void)suggestions->try_send(SuggestionResult{"run the tests", {"a"}, 3, 0, 1});  // another generation
    (void)suggestions->try_send(SuggestionResult{"run the tests", {"a"}, 0, 2, 1});  // another revision
    (void)suggestions->try_send(SuggestionResult{"add a changelog entry", {"b"}, 0, 0, 1});
    // Used as a fence: once this later question is answered, the records and suggestions sent
    // above have been dealt with, and the queue can be read without sleeping.
    auto config = runtime.ask<std::shared_ptr<RuntimeConfig>>(
        [](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    ASSERT_TRUE(config && *config);
    const auto events = runtime.queued_events();
    // Two of six get through. The second record repeats sequence 1, the third carries epoch 4
    // while the runtime is at 0, and the first two suggestions differ in generation (3) or
    // revision (2).
    ASSERT_EQ(events.size(), 2U);
    const auto& record = std::get<live::ProgressRecord>(events[0]);
    EXPECT_EQ(record.key, 7U);
    EXPECT_EQ(std::get<std::string>(record.record.key), "index");
    const auto& suggestion = std::get<live::PromptSuggestion>(events[1]);
    EXPECT_EQ(suggestion.text, "add a changelog entry");
    EXPECT_EQ(suggestion.items, std::vector<std::string>{"b"});
    EXPECT_EQ(suggestion.turn, 1U);

    // Once the person started a new turn, a suggestion for the old conversation is dropped.
    auto receipt = runtime.ask<DeliverReceipt>([](auto reply) {
        return command::Deliver{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                "next", {}, std::move(reply)};
    });
    // The receipt proves the new turn has begun before the late suggestion is sent.
    ASSERT_TRUE(receipt && *receipt);
    (void)suggestions->try_send(SuggestionResult{"too late", {}, 0, 0, 1});
    // Fences again; without it an empty queue could merely mean the suggestion had not been looked
    // at yet.
    config = runtime.ask<std::shared_ptr<RuntimeConfig>>(
        [](auto reply) { return command::CurrentConfig{0, std::move(reply)}; });
    ASSERT_TRUE(config && *config);
    // The late suggestion has the same generation and revision, 0 and 0, as the one published
    // before, so only the started turn can explain why it was dropped.
    EXPECT_TRUE(runtime.queued_events().empty());
}

}  // namespace
}  // namespace quorvel::coding::runtime
