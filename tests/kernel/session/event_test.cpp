// Session events: exact written forms of every kind, read rules and newer-format detection.
#include "kernel/session/event.hpp"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::kernel::session {
namespace {

using Json = nlohmann::ordered_json;

// Json::parse throws on text that is not valid JSON, so only well-formed text reaches the event
// reader. A failure seen in the returned Result therefore comes from session_event_deserialize and
// not from the parser.
Result<SessionEvent> read(std::string_view text) {
    return session_event_deserialize(Json::parse(text));
}

// dump() without arguments writes compact text with no spaces, and ordered_json keeps members in
// the order they were inserted. Comparing this string with a literal therefore pins the key order
// as well as the values.
std::string write(const SessionEvent& e) { return session_event_serialize(e).dump(); }

// The figures agree with each other: 10 prompt and 2 completion tokens give 12 used, and 12 of a
// window of 1000 is 0.012. Fields not set here, such as the provider's response id and the session
// id, keep their defaults, and the expected text in every_kind() shows them written as null, or as
// 0 for reasoning_elapsed_ms, instead of being left out.
MessageMeta sample_meta() {
    MessageMeta m;
    m.tokens = {10, 2, 1};
    m.elapsed_ms = 5;
    m.ctx_window = 1000;
    m.used_tokens = 12;
    // The value is a float and the expected text is exactly 0.012. Widening 0.012f to double and
    // dumping that would print extra digits, so this row also checks that the writer keeps the
    // short decimal form.
    m.utilization = 0.012f;
    m.round = 1;
    m.turn_id = 3;
    // BoxedPartsCompareByValueAndCopiesKeepTheirs relies on this 4: it changes the id to 5 in one
    // record and expects the copy to still hold 4.
    m.request_id = 4;
    m.finish_reason = "stop";
    return m;
}

// Fills both optional parts, the asker and the call the question is about. The call's arguments
// are JSON text held in a string, so the quotes inside them come out escaped when the question is
// written, as the expected row in every_kind() shows.
Question sample_question() {
    return Question{"Allow bash?", {{"allow", "Allow once"}, {"deny", "Deny"}}, "reviewer",
                    AboutCall{"bash", "{\"command\":\"ls\"}", std::string("bash")}};
}

// A retryable request failure as a turn end records it (its message is the turn end's error).
provider::ProviderError request_failure(std::optional<std::uint16_t> status, std::string code,
                                        std::optional<std::uint64_t> retry_after_ms) {
    // An absent status, an empty code and an absent retry delay are each left out of the written
    // failure object. With all three missing, only "retryable":true remains, which is what the
    // turn 3 row of every_kind() expects.
    provider::ProviderError failure;
    failure.http_status = status;
    failure.code = std::move(code);
    failure.retry_after_ms = retry_after_ms;
    failure.retryable = true;
    return failure;
}

// One event of every kind with the exact text it is written as.
const std::vector<std::pair<SessionEvent, std::string>>& every_kind() {
    // Built once on first use and then shared by the tests that walk it. Kinds with optional parts
    // have several rows, with the part empty and with it filled, because the text must show when a
    // key is left out: Compacted with from 0 writes no "from", while from 12 does. A new row needs
    // the exact text in the writer's key order. Each row must also read back to an equal event, so
    // a value that the text does not carry cannot be used here.
    static const std::vector<std::pair<SessionEvent, std::string>> cases = {
        {ev::ContextRetention{2, 17, true, 5, std::string(64, 'a')},
         R"({"kind":"context_retention","turn":2,"source":17,"active":true,"bytes":5,"sha256":")" +
             std::string(64, 'a') + R"("})"},
        {ev::TurnStart{3}, R"({"kind":"turn_start","turn":3})"},
        {ev::UserMessage{1, "hello", {}}, R"({"kind":"user_message","turn":1,"text":"hello"})"},
        {ev::UserMessage{1, "look", {{"image/png", "AA=="}}},
         R"({"kind":"user_message","turn":1,"text":"look","images":[{"media_type":"image/png","data":"AA=="}]})"},
        {ev::StepStart{1, 2}, R"({"kind":"step_start","turn":1,"step":2})"},
        {ev::StepEnd{1, 2, 3}, R"({"kind":"step_end","turn":1,"step":2,"tool_calls":3})"},
        {ev::RequestHeader{1, 1, "gpt-x", RequestReason::Series},
         R"({"kind":"request_header","turn":1,"round":1,"model":"gpt-x","reason":"series"})"},
        {ev::AssistantChunk{1, 1, "he", true},
         R"({"kind":"assistant_chunk","turn":1,"round":1,"delta":"he","reasoning":true})"},
        {ev::ReplyCheckpoint{1, 2, "", "", true},
         R"({"kind":"reply_checkpoint","turn":1,"round":2,"text":"","reasoning":"","reset":true})"},
        {ev::ReasoningDiscarded{1, 2}, R"({"kind":"reasoning_discarded","turn":1,"round":2})"},
        {ev::AssistantMessage{1, 1, "hi", "", {}, {}, std::nullopt},
         R"({"kind":"assistant_message","turn":1,"round":1,"text":"hi"})"},
        {ev::AssistantMessage{3, 1, "ok", "why", {{"c1", "grep", "{}"}}, {{"b", std::nullopt, std::string("x")}},
                              sample_meta()},
         R"({"kind":"assistant_message","turn":3,"round":1,"text":"ok","reasoning":"why",)"
         R"("tool_calls":[{"id":"c1","name":"grep","arguments":"{}"}],)"
         R"("reasoning_blocks":[{"text":"b","opaque":null,"provider":"x"}],)"
         R"("meta":{"tokens":{"prompt":10,"completion":2,"cached":1},"elapsed_ms":5,)"
         R"("reasoning_elapsed_ms":0,"ctx_window":1000,"used_tokens":12,"utilization":0.012,)"
         R"("round":1,"turn_id":3,"request_id":4,"provider_response_id":null,"provider_model":null,)"
         R"("session_id":null,"finish_reason":"stop"}})"},
        {ev::ToolStarted{1, 1, {"c1", "grep", "{\"q\":1}"}},
         R"({"kind":"tool_started","turn":1,"round":1,"call":{"id":"c1","name":"grep","arguments":"{\"q\":1}"}})"},
        {ev::ToolResultLogged{1, 1, "c1", "out", false, {}},
         R"({"kind":"tool_result_logged","turn":1,"round":1,"call_id":"c1","content":"out","is_error":false})"},
        {ev::Injected{1, "hi", InjectionOrigin::peer("lead")},
         R"({"kind":"injected","turn":1,"text":"hi","origin":{"peer":{"from":"lead"}}})"},
        {ev::Injected{1, "hi", InjectionOrigin::peer("lead", true)},
         R"({"kind":"injected","turn":1,"text":"hi","origin":{"peer":{"from":"lead","outside":true}}})"},
        {ev::Injected{1, "m", InjectionOrigin::simple(InjectionOrigin::Kind::Memory)},
         R"({"kind":"injected","turn":1,"text":"m","origin":"memory"})"},
        {ev::Injected{1, "s", InjectionOrigin::skill("[command] review · lint")},
         R"({"kind":"injected","turn":1,"text":"s","origin":{"skill":{"name":"[command] review · lint"}}})"},
        {ev::Injected{1, "n", InjectionOrigin::simple(InjectionOrigin::Kind::InternalNudge)},
         R"({"kind":"injected","turn":1,"text":"n","origin":"internal_nudge"})"},
        {ev::Injected{1, "p", InjectionOrigin::person_to_member("alice")},
         R"({"kind":"injected","turn":1,"text":"p","origin":{"person_to_member":{"member":"alice"}}})"},
        {ev::Injected{1, "t", InjectionOrigin::team_note("bob")},
         R"({"kind":"injected","turn":1,"text":"t","origin":{"team_note":{"member":"bob"}}})"},
        {ev::Asked{1, sample_question()},
         R"({"kind":"asked","turn":1,"question":{"prompt":"Allow bash?","options":[{"value":"allow",)"
         R"("label":"Allow once"},{"value":"deny","label":"Deny"}],"asker":"reviewer",)"
         R"("about":{"tool":"bash","arguments":"{\"command\":\"ls\"}","grant":"bash"}}})"},
        {ev::Asked{1, Question{"Continue?", {}, std::nullopt, std::nullopt}},
         R"({"kind":"asked","turn":1,"question":{"prompt":"Continue?","options":[],"asker":null,"about":null}})"},
        {ev::Answered{1, std::nullopt, "pending foreground wait"},
         R"({"kind":"answered","turn":1,"by":"pending foreground wait"})"},
        {ev::Answered{1, std::string("allow"), "auto mode"},
         R"({"kind":"answered","turn":1,"answer":"allow","by":"auto mode"})"},
        {ev::Compacted{4, 30, "summary", 0},
         R"({"kind":"compacted","turn":4,"through":30,"summary":"summary"})"},
        {ev::Compacted{4, 30, "summary", 12},
         R"({"kind":"compacted","turn":4,"through":30,"summary":"summary","from":12})"},
        {ev::Usage{1, 1, {5, 6, 7}},
         R"({"kind":"usage","turn":1,"round":1,"usage":{"prompt":5,"completion":6,"cached":7}})"},
        {ev::ToolResultsStubbed{2, 9}, R"({"kind":"tool_results_stubbed","turn":2,"through":9})"},
        {ev::MessagesRewritten{2, {}}, R"({"kind":"messages_rewritten","turn":2,"texts":[]})"},
        {ev::MessagesRewritten{2, {{5, "short"}}},
         R"({"kind":"messages_rewritten","turn":2,"texts":[{"seq":5,"text":"short"}]})"},
        {ev::Notice{1, NoticeKind::ProviderRetry, "retrying", RetryAttempt{2, 3, 4}},
         R"({"kind":"notice","turn":1,"notice":"provider_retry","detail":"retrying",)"
         R"("retry":{"attempt":2,"max_attempts":3,"backoff_secs":4}})"},
        {ev::Notice{1, NoticeKind::OutputLeftCutOff, "cut", std::nullopt},
         R"({"kind":"notice","turn":1,"notice":"output_left_cut_off","detail":"cut"})"},
        {ev::Titled{1, "Fix parser", false},
         R"({"kind":"titled","turn":1,"title":"Fix parser","user_set":false})"},
        {ev::RateLimitPaused{1, {"14:05", "resets", std::nullopt, std::nullopt}},
         R"({"kind":"rate_limit_paused","turn":1,"pause":{"reset_at_display":"14:05","reset_label":"resets",)"
         R"("secs_until_reset":null,"server_message":null}})"},
        {ev::Interrupted{3, true}, R"({"kind":"interrupted","turn":3,"undone":true})"},
        {ev::PartialReply{1, 1, "par", ""}, R"({"kind":"partial_reply","turn":1,"round":1,"text":"par"})"},
        {ev::PartialReply{1, 1, "par", "r"},
         R"({"kind":"partial_reply","turn":1,"round":1,"text":"par","reasoning":"r"})"},
        {ev::Stopped{2}, R"({"kind":"stopped","turn":2})"},
        {ev::Rewound{5, 12, RewindScope::Both}, R"({"kind":"rewound","turn":5,"to":12,"scope":"Both"})"},
        {ev::Checkpointed{2, "ck-1"}, R"({"kind":"checkpointed","turn":2,"id":"ck-1"})"},
        {ev::PolicyIntervention{1, {7, InterventionCode::CredentialShellBlocked,
                                    {InterventionAction::EndTask, InterventionAction::EndTask}}},
         R"({"kind":"policy_intervention","turn":1,"intervention":{"id":7,"code":"credential_shell_blocked",)"
         R"("actions":["end_task","end_task"]}})"},
        {ev::TurnEnd{1, StopReason::Stopped, std::nullopt}, R"({"kind":"turn_end","turn":1,"stop":"Stopped"})"},
        {ev::TurnEnd{1, StopReason::ProviderError, std::string("boom")},
         R"({"kind":"turn_end","turn":1,"stop":"ProviderError","error":"boom"})"},
        {ev::TurnEnd{2, StopReason::RateLimited, std::string("slow down"), request_failure(429, "rate_limited", 1500)},
         R"({"kind":"turn_end","turn":2,"stop":"RateLimited","error":"slow down",)"
         R"("failure":{"status":429,"code":"rate_limited","retry_after_ms":1500,"retryable":true}})"},
        {ev::TurnEnd{3, StopReason::ProviderError, std::nullopt, request_failure(std::nullopt, "", std::nullopt)},
         R"({"kind":"turn_end","turn":3,"stop":"ProviderError","failure":{"retryable":true}})"},
        {ev::TurnEnd{4, StopReason::RateLimited, std::nullopt,
                     [] {
                         // request_failure leaves the message empty, and this turn end has no
                         // error text of its own, so the message is set here by hand. The row then
                         // shows it written between "status" and "retryable", with no "code" key
                         // because the code is empty.
                         provider::ProviderError failure = request_failure(429, "", std::nullopt);
                         failure.message = "HTTP 429: insufficient balance";
                         return failure;
                     }()},
         R"({"kind":"turn_end","turn":4,"stop":"RateLimited",)"
         R"("failure":{"status":429,"message":"HTTP 429: insufficient balance","retryable":true}})"},
    };
    // The reference stays valid until the program ends, since the table is a function-local
    // static. Callers can bind to its elements without copying the events.
    return cases;
}

// Writing and reading are checked separately, because a field dropped by both sides would survive
// a round trip unnoticed. The literal text catches a wrong writer, and comparing the read event
// with the original catches a reader that loses a value.
TEST(SessionEventJson, EveryKindWritesExactlyAndReadsBack) {
    std::set<std::size_t> kinds;
    for (const auto& [event, text] : every_kind()) {
        EXPECT_EQ(write(event), text);
        auto back = read(text);
        // This must be an ASSERT: the next line dereferences the result, which holds no event when
        // reading failed.
        ASSERT_TRUE(back) << text << ": " << back.error().to_string();
        EXPECT_EQ(*back, event) << text;
        // The variant index stands for the kind, so the several rows of one kind count once in the
        // set.
        kinds.insert(event.index());
    }
    // The number of distinct kinds met must equal the number of alternatives in SessionEvent.
    // Adding an alternative to the variant without a row in every_kind() makes this fail, which is
    // how the table is kept complete.
    EXPECT_EQ(kinds.size(), std::variant_size_v<SessionEvent>);
}

// The same object with the members of every object, at every depth, in reverse order.
Json reversed_keys(const Json& value) {
    // Items keep their places in an array, because their order is data: swapping two options or
    // actions would make a different event. Objects nested inside the items are still reversed by
    // the recursive call.
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(reversed_keys(item));
        return out;
    }
    // Strings, numbers, booleans and null have no members to reorder, so they end the recursion
    // unchanged.
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, Json>> members;
    // Members are first collected in their original order, with their values already reversed
    // inside, because the next loop needs to walk them backwards.
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), reversed_keys(it.value()));
    Json out = Json::object();
    // Inserting from the last member to the first is enough, since ordered_json remembers
    // insertion order; a JSON type that sorts its keys would undo the shuffle. For example,
    // {"kind":"turn_start","turn":3} becomes {"turn":3,"kind":"turn_start"}.
    for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = it->second;
    return out;
}

// Each text in the table starts with "kind", so after the reversal the kind comes last, behind the
// fields whose meaning depends on it. The reader must look members up by name and not by position.
// Writing the event again must restore the original text, which shows that the key order comes
// from the writer and not from the input.
TEST(SessionEventJson, EveryFixtureLineReadWithShuffledKeysIsWrittenBackByteForByte) {
    for (const auto& [event, text] : every_kind()) {
        const Json shuffled = reversed_keys(Json::parse(text));
        auto back = session_event_deserialize(shuffled);
        ASSERT_TRUE(back) << shuffled.dump() << ": " << back.error().to_string();
        EXPECT_EQ(write(*back), text);
    }
}

TEST(SessionEventJson, KeysInAnyOrderAndForeignKeysIgnored) {
    // Here "seq", "at" and "step" are not fields of an assistant message, although step events do
    // have a "step". They must neither cause a failure nor appear in the text written back.
    auto e = read(R"({"round":1,"seq":4,"at":99,"step":8,"text":"hi","turn":1,"kind":"assistant_message"})");
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(write(*e), R"({"kind":"assistant_message","turn":1,"round":1,"text":"hi"})");
}

// These inputs are accepted but are not in the form the writer produces, so they cannot be rows of
// every_kind(), where the text must match in both directions.
TEST(SessionEventJson, ReadDefaultsAndNulls) {
    struct Case {
        const char* json;
        SessionEvent expected;
    };
    // A null for an optional part reads like a missing key, and a missing user_set reads as false.
    // A plain origin such as memory may also come as an object with a null value. The old stop
    // name InputRejected reads as PromptRejected. The turn 18446744073709551615 is 2^64 - 1, the
    // largest unsigned 64-bit value, so it would be lost if the number passed through a signed
    // integer or a double.
    const Case cases[] = {
        {R"({"kind":"assistant_message","turn":1,"round":1,"text":"hi","meta":null})",
         ev::AssistantMessage{1, 1, "hi", "", {}, {}, std::nullopt}},
        {R"({"kind":"turn_end","turn":1,"stop":"Stopped","error":null})",
         ev::TurnEnd{1, StopReason::Stopped, std::nullopt}},
        {R"({"kind":"turn_end","turn":1,"stop":"InputRejected"})",
         ev::TurnEnd{1, StopReason::PromptRejected, std::nullopt}},
        {R"({"kind":"turn_end","turn":1,"stop":"ProviderError","error":"e","failure":null})",
         ev::TurnEnd{1, StopReason::ProviderError, std::string("e")}},
        {R"({"kind":"turn_end","turn":1,"stop":"ProviderError","failure":{"status":503,"code":null}})",
         ev::TurnEnd{1, StopReason::ProviderError, std::nullopt, [] {
                         // request_failure is not used here because it sets retryable to true.
                         // This input has no "retryable" key, so the expected failure must keep
                         // the default of ProviderError, with only the status filled in.
                         provider::ProviderError failure;
                         failure.http_status = 503;
                         return failure;
                     }()}},
        {R"({"kind":"compacted","turn":1,"through":3,"summary":"s","from":0})",
         ev::Compacted{1, 3, "s", 0}},
        {R"({"kind":"answered","turn":1,"answer":null,"by":"nobody"})",
         ev::Answered{1, std::nullopt, "nobody"}},
        {R"({"kind":"titled","turn":1,"title":"t"})", ev::Titled{1, "t", false}},
        {R"({"kind":"injected","turn":1,"text":"m","origin":{"memory":null}})",
         ev::Injected{1, "m", InjectionOrigin::simple(InjectionOrigin::Kind::Memory)}},
        {R"({"kind":"injected","turn":1,"text":"p","origin":{"peer":{"from":"lead"}}})",
         ev::Injected{1, "p", InjectionOrigin::peer("lead", false)}},
        {R"({"kind":"asked","turn":1,"question":{"prompt":"q","options":[]}})",
         ev::Asked{1, Question{"q", {}, std::nullopt, std::nullopt}}},
        {R"({"kind":"turn_start","turn":18446744073709551615})", ev::TurnStart{18446744073709551615ull}},
        {R"({"kind":"notice","turn":1,"notice":"compacting","detail":"d","retry":null})",
         ev::Notice{1, NoticeKind::Compacting, "d", std::nullopt}},
    };
    for (const auto& c : cases) {
        auto e = read(c.json);
        ASSERT_TRUE(e) << c.json << ": " << e.error().to_string();
        // The events are compared, not their text, because writing them back would give a
        // different form: the null members, for example, would be gone.
        EXPECT_EQ(*e, c.expected) << c.json;
    }
    // A prompt-rejected turn written back uses the current name.
    EXPECT_EQ(write(*read(R"({"kind":"turn_end","turn":1,"stop":"InputRejected"})")),
              R"({"kind":"turn_end","turn":1,"stop":"PromptRejected"})");
}

// Reading can fail in two ways that callers must tell apart: a name this reader does not know,
// which suggests a log from a newer format, and a record that is broken by any format's rules.
// Each row states which of the two is expected.
TEST(SessionEventJson, FailuresAndNewerFormat) {
    struct Case {
        const char* json;
        bool newer;          // an unknown name: a newer format, not a corrupt line
        const char* contains;
    };
    // Names are matched by exact case, so "stopped" and "both" count as unknown although "Stopped"
    // and "Both" are known. A known name in the wrong shape is corrupt instead: the origin "skill"
    // without its data, or an origin object with two members. Numbers just past the range also
    // count as corrupt: 4294967296 is 2^32, one more than a 32-bit field holds, and 65536 is one
    // more than a 16-bit status holds. Unlike other optional parts, "images" refuses null.
    const Case cases[] = {
        {R"({"kind":"TurnStart","turn":1})", true, "unknown variant `TurnStart`"},
        {R"({"kind":"turn_end","turn":1,"stop":"stopped"})", true, "unknown variant `stopped`"},
        {R"({"kind":"rewound","turn":1,"to":2,"scope":"code"})", true, "unknown variant `code`"},
        {R"({"kind":"rewound","turn":1,"to":2,"scope":"both"})", true, "unknown variant"},
        {R"({"kind":"injected","turn":1,"text":"x","origin":"telepathy"})", true, "unknown variant"},
        {R"({"kind":"notice","turn":1,"notice":"solar_flare","detail":"d"})", true, "unknown variant"},
        {R"({"kind":"policy_intervention","turn":1,"intervention":{"id":1,"code":"new_gate","actions":[]}})",
         true, "unknown variant"},
        {R"({"kind":"policy_intervention","turn":1,"intervention":{"id":1,"code":"credential_shell_blocked","actions":["fly"]}})",
         true, "unknown variant"},
        {R"({"turn":1})", false, "missing field `kind`"},
        {R"({"kind":3,"turn":1})", false, "`kind`"},
        {R"({"kind":"turn_start"})", false, "missing field `turn`"},
        {R"({"kind":"user_message","turn":1,"text":"x","images":null})", false, "`images`"},
        {R"({"kind":"messages_rewritten","turn":1})", false, "missing field `texts`"},
        {R"({"kind":"tool_result_logged","turn":1,"round":1,"call_id":"c","content":"x"})", false,
         "missing field `is_error`"},
        {R"({"kind":"notice","turn":1,"notice":"provider_retry"})", false, "missing field `detail`"},
        {R"({"kind":"asked","turn":1,"question":{"prompt":"q"}})", false, "missing field `options`"},
        {R"({"kind":"injected","turn":1,"text":"x","origin":"skill"})", false, "skill"},
        {R"({"kind":"injected","turn":1,"text":"x","origin":{"peer":{"from":"a"},"memory":null}})", false,
         "origin"},
        {R"({"kind":"step_start","turn":1,"step":4294967296})", false, "`step`"},
        {R"({"kind":"usage","turn":1,"round":4294967296,"usage":{"prompt":1,"completion":1,"cached":1}})",
         false, "`round`"},
        {R"({"kind":"turn_start","turn":-1})", false, "`turn`"},
        {R"({"kind":"turn_start","turn":1.5})", false, "`turn`"},
        {R"({"kind":"rate_limit_paused","turn":1,"pause":{"reset_at_display":"a","reset_label":"b","secs_until_reset":-5}})",
         false, "`secs_until_reset`"},
        {R"({"kind":"notice","turn":1,"notice":"rate_limited","detail":"d","retry":{"attempt":4294967296,"max_attempts":1,"backoff_secs":1}})",
         false, "`attempt`"},
        {R"({"kind":"turn_end","turn":1,"stop":null})", false, "`stop`"},
        {R"({"kind":"turn_end","turn":1,"stop":"Timeout","failure":{"status":65536}})", false, "`status`"},
        {R"({"kind":"turn_end","turn":1,"stop":"Timeout","failure":{"retryable":"yes"}})", false, "`failure`"},
        {R"({"kind":"turn_end","turn":1,"stop":"Timeout","failure":7})", false, "RequestFailure"},
        {R"({"kind":"turn_end","turn":1,"stop":"RateLimited","failure":{"message":7}})", false, "`failure`"},
        {R"([1,2])", false, "SessionEvent"},
    };
    for (const auto& c : cases) {
        auto e = read(c.json);
        ASSERT_FALSE(e) << c.json;
        // Checked for both values of the flag, so a corrupt line that is reported as a newer
        // format fails the test just like the opposite mistake.
        EXPECT_EQ(is_unknown_variant(e.error()), c.newer) << c.json << ": " << e.error().to_string();
        // Only a fragment is searched for, so the context placed around the message may change
        // without touching the table. The fragment is usually the field name or the unknown word.
        EXPECT_NE(e.error().to_string().find(c.contains), std::string::npos)
            << c.json << ": " << e.error().to_string();
    }
}

TEST(SessionEventJson, UnknownStopReasonListsAllSixteenNames) {
    auto e = read(R"({"kind":"turn_end","turn":1,"stop":"Nope"})");
    ASSERT_FALSE(e);
    // The message offers the accepted names, and the old InputRejected must follow straight after
    // InvariantViolated. It counts as the sixteenth name, next to the fifteen that
    // stop_reason_from_name knows, because the event reader accepts it as well.
    EXPECT_NE(e.error().root_message().find("`InvariantViolated`, `InputRejected`"), std::string::npos);
}

TEST(StopReasonNames, RoundTripAllFifteen) {
    // The cast relies on the reasons being numbered without gaps from 0 to 14. The bound is
    // written by hand, so a reason added after them is covered only once it is raised.
    for (std::uint8_t i = 0; i <= 14; ++i) {
        auto reason = static_cast<StopReason>(i);
        // stop_reason_from_name returns an optional, and an empty one never equals a reason, so a
        // name that is not recognised fails here too.
        EXPECT_EQ(stop_reason_from_name(stop_reason_name(reason)), reason);
    }
    // The loop would still pass if both functions agreed on a misspelt name, so one spelling is
    // pinned as a literal.
    EXPECT_EQ(stop_reason_name(StopReason::InvariantViolated), "InvariantViolated");
    EXPECT_EQ(stop_reason_from_name("InputRejected"), std::nullopt);  // only the event reader accepts it
}

TEST(SessionEvent, TagsTurnsAndLiveOnlyKinds) {
    std::size_t live_only = 0;
    for (const auto& [event, text] : every_kind()) {
        // The kind and turn are taken from the expected text, so event_kind_tag and event_turn are
        // held to what is really written in the log and not to a second list of names.
        auto j = Json::parse(text);
        EXPECT_EQ(event_kind_tag(event), j["kind"].get<std::string>());
        EXPECT_EQ(event_turn(event), j["turn"].get<std::uint64_t>());
        // Live-only kinds still have a written form and a row in the table; this flag only tells
        // that they do not belong in the log.
        if (!is_written_to_log(event)) ++live_only;
    }
    // This counts rows, not kinds. It gives 2 because each of the two live-only kinds has a single
    // row in every_kind(), so a second row for either would raise the number.
    EXPECT_EQ(live_only, 2u);  // assistant_chunk and reasoning_discarded
    // Default-built events are enough here, which shows that the answer depends on the kind and
    // not on the contents.
    EXPECT_FALSE(is_written_to_log(ev::AssistantChunk{}));
    EXPECT_FALSE(is_written_to_log(ev::ReasoningDiscarded{}));
}

// The boxed parts (a reply's meta, a question's call) compare by value, and a copy of a record
// keeps its own when the original is given another.
TEST(SessionEvent, BoxedPartsCompareByValueAndCopiesKeepTheirs) {
    ev::AssistantMessage reply{3, 1, "ok", "", {}, {}, sample_meta()};
    const ev::AssistantMessage copy = reply;
    MessageMeta other = sample_meta();
    other.request_id = 5;
    // Only request_id differs, 5 against 4. If the copy shared its box with the original, this
    // assignment would show through it, and both checks below would fail.
    reply.meta = other;
    EXPECT_EQ(copy.meta->request_id, 4u);
    EXPECT_NE(reply, copy);
    reply.meta = sample_meta();
    EXPECT_EQ(reply, copy) << "equal values in separate boxes";
    reply.meta.reset();
    // Inequality is tried from both sides, since a comparison that looks at the box of only one
    // operand could be right in one direction and wrong, or read an empty box, in the other.
    EXPECT_NE(reply, copy);
    EXPECT_NE(copy, reply);
    // Two empty boxes must compare equal as well, which completes the cases: both filled, one
    // filled and none filled.
    EXPECT_EQ(reply, (ev::AssistantMessage{3, 1, "ok", "", {}, {}, std::nullopt}));

    Question asked = sample_question();
    Question without = asked;
    // Clearing the call in the second question must leave the first one's call in place, which the
    // last check reads after the comparison.
    without.about = std::nullopt;
    EXPECT_NE(asked, without);
    EXPECT_EQ(asked.about->tool, "bash");
}

}  // namespace
}  // namespace quorvel::kernel::session
