// The telemetry wrapper of delegated requests, on scripted streams.
#include "coding/telemetry/metered_provider.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/async/runtime.hpp"
#include "coding/delegation/delegation_fixture.hpp"

namespace quorvel::coding::telemetry {
namespace {

namespace dt = delegation_testing;
namespace pev = kernel::provider::event;
using harness::testing::Script;
using harness::testing::ScriptedProvider;
using provider_variant = std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>;

constexpr std::string_view kSessionUuid = "0190F3A2-7C4B-7D1E-9A0B-1234567890AB";

// Reads a stream to its end; the events it passed on.
async::Task<std::vector<capabilities::provider::StreamEvent>> drain(capabilities::provider::EventStream& stream) {
    std::vector<capabilities::provider::StreamEvent> seen;
    for (;;) {
        auto event = co_await stream.next();
        if (!event) break;
        seen.push_back(std::move(*event));
    }
    co_return seen;
}

pev::Usage usage(std::uint32_t in, std::uint32_t out, std::uint32_t cached = 0) {
    return pev::Usage{kernel::TokenUsage{in, out, cached}};
}

struct StreamCase {
    std::string_view label;
    std::vector<capabilities::provider::StreamEvent> events;
    std::size_t messages;
    LlmChatEvent expected;
};

TEST(DelegatedProviders, AMeteredStreamRecordsOneChatEventFromItsCumulativeUsage) {
    LlmChatEvent repeated;
    repeated.input_tokens = 100;
    repeated.output_tokens = 40;
    repeated.cached_tokens = 30;
    repeated.message_tokens = 100;
    repeated.messages_count = 3;
    repeated.context_window = 1000;
    LlmChatEvent failed;
    failed.input_tokens = 7;
    failed.message_tokens = 7;
    failed.messages_count = 1;
    failed.context_window = 1000;
    failed.had_error = true;
    failed.error_kind = LlmErrorKind::other;
    LlmChatEvent silent;
    silent.messages_count = 2;
    silent.context_window = 1000;

    const std::vector<StreamCase> cases{
        {"usage (100,5) then (100,40) is not added up",
         {usage(100, 5, 30), pev::Text{"ok"}, usage(100, 40, 0), pev::Done{false}}, 3, repeated},
        {"an error event, then the end", {usage(7, 0), pev::Error{{std::nullopt, "overloaded", "", 529, true}}}, 1,
         failed},
        {"no usage at all, ended without a done event", {pev::Text{"hi"}}, 2, silent},
    };
    for (const StreamCase& c : cases) {
        async::Runtime rt{async::RuntimeOptions{1}};
        auto sink = std::make_shared<dt::RecordingSink>();
        auto inner = std::make_shared<ScriptedProvider>(std::vector<Script>{dt::events_script(c.events)});
        ManualClock still;  // the duration has its own test
        MeteredProvider metered(inner, sink, "openai", "", "gpt-test", std::nullopt, still);

        auto opened = rt.block_on(metered.request(dt::prompt_of(c.messages), {}, {}));
        ASSERT_TRUE(std::holds_alternative<capabilities::provider::EventStreamPtr>(opened)) << c.label;
        auto stream = std::move(std::get<capabilities::provider::EventStreamPtr>(opened));
        auto passed = rt.block_on(drain(*stream));
        EXPECT_EQ(passed.size(), c.events.size()) << c.label << ": every event passes on";
        auto chats = sink->chats();
        ASSERT_EQ(chats.size(), 1u) << c.label;
        EXPECT_EQ(chats[0].event, c.expected) << c.label;
    }
}

TEST(DelegatedProviders, TheDurationRunsFromTheRequestToTheEndOnTheInjectedClock) {
    async::Runtime rt{async::RuntimeOptions{1}};
    ManualClock clock;
    auto sink = std::make_shared<dt::RecordingSink>();
    auto inner = std::make_shared<ScriptedProvider>(
        std::vector<Script>{dt::events_script({pev::Text{"a"}, usage(10, 2), pev::Done{false}})});
    MeteredProvider metered(inner, sink, "openai", "", "gpt-test", std::nullopt, clock);

    auto opened = rt.block_on(metered.request(dt::prompt_of(1), {}, {}));
    auto stream = std::move(std::get<capabilities::provider::EventStreamPtr>(opened));
    clock.advance(std::chrono::milliseconds(1500) + std::chrono::microseconds(999));
    rt.block_on(drain(*stream));
    ASSERT_EQ(sink->chats().size(), 1u);
    EXPECT_EQ(sink->chats()[0].event.duration_ms, 1500u);
}

TEST(DelegatedProviders, AFailedOpeningOrADroppedStreamRecordsNothing) {
    async::Runtime rt{async::RuntimeOptions{1}};
    auto sink = std::make_shared<dt::RecordingSink>();
    Script hanging = dt::events_script({pev::Text{"partial"}, usage(50, 3)});
    hanging.hang = true;
    auto inner = std::make_shared<ScriptedProvider>(std::vector<Script>{hanging});
    MeteredProvider metered(inner, sink, "openai", "", "gpt-test", std::nullopt);

    {
        auto opened = rt.block_on(metered.request(dt::prompt_of(1), {}, {}));
        auto stream = std::move(std::get<capabilities::provider::EventStreamPtr>(opened));
        ASSERT_TRUE(rt.block_on(stream->next()));
        ASSERT_TRUE(rt.block_on(stream->next()));
    }  // dropped before its end

    // The script is used up: the inner provider refuses, and its error comes back unchanged.
    auto refused = rt.block_on(metered.request(dt::prompt_of(1), {}, {}));
    ASSERT_TRUE(std::holds_alternative<capabilities::provider::ProviderError>(refused));
    EXPECT_EQ(std::get<capabilities::provider::ProviderError>(refused),
              (capabilities::provider::ProviderError{std::nullopt, "script exhausted", "", 500, false}));
    EXPECT_TRUE(sink->chats().empty());
}

TEST(DelegatedProviders, AStreamKeepsItsProviderAliveAfterTheWrapperIsReplaced) {
    async::Runtime rt{async::RuntimeOptions{1}};
    auto sink = std::make_shared<dt::RecordingSink>();
    auto inner = std::make_shared<ScriptedProvider>(std::vector<Script>{harness::testing::text_reply("late")});
    std::weak_ptr<ScriptedProvider> inner_alive = inner;
    auto metered = std::make_shared<MeteredProvider>(std::move(inner), sink, "openai", "", "m", std::nullopt);
    auto opened = rt.block_on(metered->request(dt::prompt_of(1), {}, {}));
    auto stream = std::move(std::get<capabilities::provider::EventStreamPtr>(opened));
    metered.reset();
    EXPECT_FALSE(inner_alive.expired());
    EXPECT_EQ(rt.block_on(drain(*stream)).size(), 2u);
    EXPECT_EQ(sink->chats().size(), 1u);
    stream.reset();
    EXPECT_TRUE(inner_alive.expired());
}

TEST(DelegatedProviders, ARelabelledWrapperSharesTheInnerProviderAndCopiesTheContext) {
    async::Runtime rt{async::RuntimeOptions{1}};
    auto sink = std::make_shared<dt::RecordingSink>();
    auto inner = std::make_shared<ScriptedProvider>(std::vector<Script>{
        harness::testing::text_reply("one"), harness::testing::text_reply("two")});
    MeteredProvider metered(inner, sink, "claude", "https://Models.Example.TEST:8443/v1", "sonnet", kSessionUuid);
    auto review = metered.with_purpose("code_review");

    EXPECT_EQ(review->inner(), metered.inner());
    EXPECT_FALSE(metered.context().purpose) << "relabelling never changes the original";
    EXPECT_EQ(review->context().purpose, "code_review");

    auto first = rt.block_on(review->request(dt::prompt_of(1), {}, {}));
    rt.block_on(drain(*std::get<capabilities::provider::EventStreamPtr>(first)));
    auto second = rt.block_on(metered.request(dt::prompt_of(1), {}, {}));
    rt.block_on(drain(*std::get<capabilities::provider::EventStreamPtr>(second)));

    auto chats = sink->chats();
    ASSERT_EQ(chats.size(), 2u);
    const TelemetryScope expected{"sonnet", "claude", "models.example.test", "code_review",
                                  "0190f3a2-7c4b-7d1e-9a0b-1234567890ab"};
    EXPECT_EQ(chats[0].scope, expected);
    EXPECT_FALSE(chats[1].scope.purpose);
}

TEST(DelegatedProviders, ASessionIdThatIsNoUuidIsLeftOut) {
    auto inner = std::make_shared<ScriptedProvider>(std::vector<Script>{});
    for (std::string_view id : {"session-7", "", "0190f3a2-7c4b-7d1e-9a0b-1234567890abff"}) {
        MeteredProvider metered(inner, nullptr, "openai", "", "m", id);
        EXPECT_FALSE(metered.context().session) << id;
    }
}

class ThrowingSink final : public TelemetrySink {
public:
    explicit ThrowingSink(bool standard = true) : standard_(standard) {}
    void track_llm_chat(const TelemetryScope&, const LlmChatEvent&) override {
        if (standard_) throw std::runtime_error("queue closed");
        throw 7;
    }

private:
    bool standard_;
};

TEST(DelegatedProviders, RecordingNeverFailsTheStreamAndWithoutTelemetryNothingIsRecorded) {
    async::Runtime rt{async::RuntimeOptions{1}};
    auto inner = std::make_shared<ScriptedProvider>(std::vector<Script>{
        harness::testing::text_reply("kept"), harness::testing::text_reply("kept again"),
        harness::testing::text_reply("plain")});
    for (bool standard : {true, false}) {
        MeteredProvider throwing(inner, std::make_shared<ThrowingSink>(standard), "openai", "", "m", std::nullopt);
        auto opened = rt.block_on(throwing.request(dt::prompt_of(1), {}, {}));
        auto passed = rt.block_on(drain(*std::get<capabilities::provider::EventStreamPtr>(opened)));
        EXPECT_EQ(passed.size(), 2u) << "standard exception: " << standard;
    }

    MeteredProvider off(inner, nullptr, "openai", "", "m", std::nullopt);
    auto plain = rt.block_on(off.request(dt::prompt_of(1), {}, {}));
    EXPECT_EQ(rt.block_on(drain(*std::get<capabilities::provider::EventStreamPtr>(plain))).size(), 2u);
}

TEST(DelegatedProviders, TheProviderHostComesFromTheUrlElseFromTheKind) {
    struct HostCase {
        std::string_view kind;
        std::string_view url;
        std::optional<std::string> host;
    };
    const std::vector<HostCase> cases{
        {"openai", "https://gateway.example.test/v1", "gateway.example.test"},
        {"claude", "not a url", "api.anthropic.com"},
        {"openai", "", "api.openai.com"},
        {"openai", "https://user:sk-secret-key@gateway.example.test:8443/v1?api_key=sk-other", "gateway.example.test"},
        {"responses", "", std::nullopt},
    };
    for (const HostCase& c : cases) EXPECT_EQ(provider_host(c.kind, c.url), c.host) << c.kind << " " << c.url;
    EXPECT_TRUE(provider_host("ollama", "")) << "the local machine's name";
}

}  // namespace
}  // namespace quorvel::coding::telemetry
