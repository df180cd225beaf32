// The delegated-work model: neutral answers while signed out, and a sign-in that reaches only the
// requests made after it.
#include "coding/delegated_model.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "harness/scripted.hpp"

namespace quorvel::coding {
namespace {

namespace provider = capabilities::provider;
using harness::testing::ScriptedProvider;
using harness::testing::text_reply;

// Checks that DelegatedModel looks up its provider in a shared DelegatedWorkSlot each time it is
// asked, so that replacing the slot's content acts as a sign-in or sign-out. An opened stream
// keeps the provider it started with. The scripted providers reply with different texts, which
// shows which one served a request.
std::vector<kernel::Message> one_prompt() {
    kernel::Message message;
    message.role = kernel::Role::User;
    message.text = "summarise the module";
    return {message};
}

// The texts of a stream until it ends.
async::Task<std::string> drain(provider::EventStreamPtr stream) {
    std::string text;
    for (;;) {
        std::optional<provider::StreamEvent> event = co_await stream->next();
        // An empty event marks the end of the stream; events other than text are passed over by
        // the next line.
        if (!event) break;
        if (const auto* piece = std::get_if<kernel::provider::event::Text>(&*event)) text += piece->text;
    }
    co_return text;
}

TEST(DelegatedModel, SignedOutItAnswersNeutralValuesAndRefusesRequests) {
    async::Runtime rt{async::RuntimeOptions{1}};
    // The slot exists but holds no provider, which is the signed-out state.
    DelegatedModel model("delegated", std::make_shared<DelegatedWorkSlot>());
    EXPECT_EQ(model.name(), "delegated");
    EXPECT_EQ(model.model(), "");
    EXPECT_EQ(model.context_window(), 0u);
    EXPECT_FALSE(model.supports_vision());
    EXPECT_TRUE(model.reasoning_effort_levels().empty());
    auto answered = rt.block_on(model.request(one_prompt(), {}, {}));
    // The refusal arrives as an error value in the result, so a caller has to test the variant
    // before taking a stream from it.
    ASSERT_TRUE(std::holds_alternative<provider::ProviderError>(answered));
    EXPECT_EQ(std::get<provider::ProviderError>(answered).message, "no model is signed in for delegated work");
}

TEST(DelegatedModel, ASignInDuringARequestReachesOnlyTheNextRequest) {
    async::Runtime rt{async::RuntimeOptions{1}};
    auto slot = std::make_shared<DelegatedWorkSlot>();
    auto before = std::make_shared<ScriptedProvider>(std::vector<harness::testing::Script>{text_reply("from the old sign-in")});
    // Watches the old provider's lifetime without extending it. The move on the next line gives up
    // the test's own reference, so later expiry depends on the slot and the open stream alone.
    std::weak_ptr<ScriptedProvider> before_alive = before;
    slot->replace(std::move(before));
    DelegatedModel model("delegated", slot);
    EXPECT_EQ(model.model(), "scripted-model");
    EXPECT_EQ(model.context_window(), 1000u);
    EXPECT_TRUE(model.supports_vision());

    // Opened but not yet read, so the sign-in below happens in the middle of this request.
    auto opened = rt.block_on(model.request(one_prompt(), {}, {}));
    ASSERT_TRUE(std::holds_alternative<provider::EventStreamPtr>(opened));
    auto after = std::make_shared<ScriptedProvider>(std::vector<harness::testing::Script>{text_reply("from the new sign-in")});
    // The slot lets go of the old provider here, leaving the open stream to keep it alive.
    slot->replace(after);
    model.set_session_id("member-1");  // binds nothing behind the slot

    // The open request keeps its provider until its stream is dropped.
    EXPECT_FALSE(before_alive.expired());
    // The stream is moved into the coroutine and destroyed with it, which releases the last
    // reference to the old provider; the next check relies on that.
    EXPECT_EQ(rt.block_on(drain(std::move(std::get<provider::EventStreamPtr>(opened)))), "from the old sign-in");
    EXPECT_TRUE(before_alive.expired());

    auto next = rt.block_on(model.request(one_prompt(), {}, {}));
    ASSERT_TRUE(std::holds_alternative<provider::EventStreamPtr>(next));
    EXPECT_EQ(rt.block_on(drain(std::move(std::get<provider::EventStreamPtr>(next)))), "from the new sign-in");
    // One request seen means that the earlier one never reached the new provider.
    EXPECT_EQ(after->seen().size(), 1u);

    // A null provider signs out again, and the same model object goes back to its neutral answers.
    slot->replace(nullptr);
    EXPECT_EQ(model.model(), "");
    EXPECT_FALSE(model.supports_vision());
}

}  // namespace
}  // namespace quorvel::coding
