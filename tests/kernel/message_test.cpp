// Conversation records: markers, equality and their JSON forms.
#include "kernel/message.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel/message_json.hpp"

namespace quorvel::kernel {
namespace {

using Json = nlohmann::ordered_json;

// Gives nearly all fields a non-default value, so that a field lost in writing or reading shows up
// as a difference. The provider model stays unset and covers the null form inside the metadata.
Message full_message() {
    Message m;
    m.role = Role::Assistant;
    m.text = "done";
    // The closing brace is missing. Arguments are carried as plain text and never parsed here, so
    // even broken model output must survive unchanged.
    m.tool_calls = {{"call_1", "read_file", "{\"path\":\"a.txt\""}};  // malformed on purpose
    m.tool_call_id = "x";
    m.is_error = true;
    MessageMeta meta;
    meta.tokens = {100, 20, 5};
    meta.elapsed_ms = 1500;
    meta.reasoning_elapsed_ms = 300;
    meta.ctx_window = 128000;
    meta.used_tokens = 120;
    meta.utilization = 0.1f;
    meta.round = 2;
    meta.turn_id = 7;
    meta.request_id = 9;
    meta.provider_response_id = "resp_1";
    meta.session_id = "s1";
    meta.finish_reason = "tool_calls";
    m.meta = meta;
    m.synthetic = false;
    m.internal_origin = "verify_cadence";
    m.reasoning = "thinking";
    m.images = {{"image/png", "aGVsbG8="}};
    m.reasoning_blocks = {{"block", std::string("sig"), std::nullopt}};
    return m;
}

// Depends on ordered_json, which iterates in insertion order. With the default nlohmann::json the
// keys would come out sorted and the order checks would mean nothing.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(MessageMarkers, InterruptionMarkerShape) {
    Message m = message::user_interruption_marker();
    EXPECT_EQ(m.role, Role::User);
    EXPECT_TRUE(m.synthetic);
    EXPECT_FALSE(m.is_error);
    EXPECT_TRUE(m.tool_calls.empty());
    EXPECT_FALSE(m.meta);
    EXPECT_FALSE(m.reasoning);
    EXPECT_EQ(m.internal_origin, "quorvel.user_interruption");
    EXPECT_EQ(m.text,
              "[The previous turn was interrupted by the user. Treat any unfinished plan or task "
              "list from before this marker as inactive. Follow the next real user message as a "
              "new instruction; resume earlier work only if that message explicitly asks to "
              "continue it.]");
    // The marker must be recognised although its text differs from the older sentence used in the
    // next test.
    EXPECT_TRUE(message::is_user_interruption(m));
}

TEST(MessageMarkers, InterruptionLegacyWording) {
    struct Case {
        Role role;
        bool synthetic;
        const char* text;
        bool expected;
    };
    // These messages have no internal origin, so the exact sentence has to identify them, and then
    // only together with the user role and the synthetic flag. A person who types the same
    // sentence must not be taken for a marker.
    const Case cases[] = {
        {Role::User, true, "Turn interrupted by the user before completing.", true},
        {Role::Assistant, true, "Turn interrupted by the user before completing.", false},
        {Role::User, false, "Turn interrupted by the user before completing.", false},
        {Role::User, true, "something else", false},
    };
    for (const auto& c : cases) {
        Message m;
        m.role = c.role;
        m.synthetic = c.synthetic;
        m.text = c.text;
        EXPECT_EQ(message::is_user_interruption(m), c.expected) << c.text;
    }
}

TEST(MessageMarkers, RetentionNotes) {
    // The notes are matched as literal prefixes of stored text, so a change in wording would stop
    // them from being removed. Pinning the sizes catches a change in length.
    EXPECT_EQ(message::kTaskSpecNote.size(), 165u);
    EXPECT_EQ(message::kCompactionRetainedNote.size(), 190u);

    struct Case {
        const char* origin;
        std::string text;
        std::string expected;
    };
    const std::string task_note(message::kTaskSpecNote);
    const std::string compaction(message::kCompactionRetainedNote);
    const Case cases[] = {
        {"explicitly_retained_user_context", task_note + "fix the bug", "fix the bug"},
        {"compaction_retained_user_model", compaction + "add tests", "add tests"},
        // Each note is removed only under its own origin.
        {"explicitly_retained_user_context", compaction + "x", compaction + "x"},
        {"compaction_retained_user_model", task_note + "x", task_note + "x"},
        // An edited text that no longer starts with the note is returned unchanged.
        {"explicitly_retained_user_context", "edited " + task_note, "edited " + task_note},
        {nullptr, task_note + "x", task_note + "x"},
    };
    for (const auto& c : cases) {
        Message m;
        m.text = c.text;
        // A null origin leaves the field unset, and without an origin the note stays in the text.
        if (c.origin) m.internal_origin = c.origin;
        EXPECT_EQ(message::strip_retention_note(m), c.expected);
    }
}

TEST(MessageEquality, FieldByFieldWithFloatUtilization) {
    Message a = full_message();
    Message b = full_message();
    EXPECT_EQ(a, b);
    b.tool_calls[0].arguments = "{}";
    EXPECT_NE(a, b);
    // Restores equality first, so that the next comparison differs in the origin alone.
    b = a;
    b.internal_origin.reset();
    EXPECT_NE(a, b);
    // Although b is an exact copy, the comparison fails, because float equality decides for
    // utilization. A message holding NaN therefore does not even equal itself, and tests on such a
    // message must check with isnan instead.
    a.meta->utilization = std::numeric_limits<float>::quiet_NaN();
    b = a;
    EXPECT_NE(a, b);  // NaN never equals NaN
}

TEST(MessageJson, KeyOrderAndOptionalOrigin) {
    Message m = full_message();
    EXPECT_EQ(keys_of(to_json(m)),
              (std::vector<std::string>{"role", "text", "tool_calls", "tool_call_id", "is_error",
                                        "meta", "synthetic", "internal_origin", "reasoning",
                                        "images", "reasoning_blocks"}));
    // The origin is the one key that is left out when absent, taking the count from eleven to ten.
    // Other absent values are written as null or as an empty list, as the next test shows.
    m.internal_origin.reset();
    EXPECT_EQ(to_json(m).size(), 10u);
    EXPECT_FALSE(to_json(m).contains("internal_origin"));
}

// Compares whole strings, so key order, null forms and number formatting are all fixed. A change
// in any of them alters the stored format even if the round trip still passes.
TEST(MessageJson, ExactBytes) {
    Message plain;
    plain.role = Role::User;
    plain.text = "hi";
    EXPECT_EQ(to_json_text(plain),
              R"({"role":"User","text":"hi","tool_calls":[],"tool_call_id":null,"is_error":false,)"
              R"("meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]})");

    // The malformed arguments appear as an escaped string. Utilization is written as 0.1, the
    // short form of the float; widening it to double first would print the extra digits of 0.1f.
    EXPECT_EQ(to_json_text(full_message()),
              R"({"role":"Assistant","text":"done","tool_calls":[{"id":"call_1","name":"read_file",)"
              R"("arguments":"{\"path\":\"a.txt\""}],"tool_call_id":"x","is_error":true,)"
              R"("meta":{"tokens":{"prompt":100,"completion":20,"cached":5},"elapsed_ms":1500,)"
              R"("reasoning_elapsed_ms":300,"ctx_window":128000,"used_tokens":120,)"
              R"("utilization":0.1,"round":2,"turn_id":7,"request_id":9,)"
              R"("provider_response_id":"resp_1","provider_model":null,"session_id":"s1",)"
              R"("finish_reason":"tool_calls"},"synthetic":false,"internal_origin":"verify_cadence",)"
              R"("reasoning":"thinking","images":[{"media_type":"image/png","data":"aGVsbG8="}],)"
              R"("reasoning_blocks":[{"text":"block","opaque":"sig","provider":null}]})");
}

TEST(MessageJson, RoundTrip) {
    Message m = full_message();
    auto back = parse_message(to_json_text(m));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, m);

    SessionSnapshot s;
    // Mixes a message that has metadata, calls and images with a marker that has none, so the list
    // covers both present and absent fields.
    s.messages = {m, message::user_interruption_marker()};
    s.cache_epoch = 3;
    s.turn_counter = 7;
    s.request_counter = 9;
    // The version is not set above, so the snapshot's default is what gets written and compared
    // after reading.
    EXPECT_EQ(keys_of(to_json(s)), (std::vector<std::string>{"version", "messages", "cache_epoch",
                                                              "turn_counter", "request_counter"}));
    auto snap = parse_snapshot(to_json_text(s));
    ASSERT_TRUE(snap) << snap.error().to_string();
    EXPECT_EQ(*snap, s);
}

TEST(MessageJson, NonFiniteUtilizationIsWrittenAsNullAndReadBack) {
    // JSON has no form for infinity or NaN. All three values become null, so the sign of an
    // infinity and its difference from NaN are lost for good.
    for (float value : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()}) {
        Message m = full_message();
        m.meta->utilization = value;
        auto j = to_json(m);
        // The value is already null in the tree, before dump is called, so code that inspects the
        // tree sees the same thing as code that reads the text.
        EXPECT_TRUE(j["meta"]["utilization"].is_null());
        // The record stays readable: null reads as NaN.
        auto back = parse_message(j.dump());
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_TRUE(std::isnan(back->meta->utilization));
    }
}

TEST(MessageJson, InvalidUtf8IsWrittenReplacedNotThrown) {
    Message m;
    // The byte 0xFF can never occur in valid UTF-8. By default nlohmann's dump throws on it, which
    // would make one bad byte of tool output prevent the whole record from being written.
    m.text = "bad \xff byte";
    auto text = to_json_text(m);
    auto back = parse_message(text);
    ASSERT_TRUE(back) << back.error().to_string();
    // The bad byte comes back as the replacement character U+FFFD, three bytes in UTF-8. The round
    // trip is lossy here, so the message read back does not equal the one written.
    EXPECT_EQ(back->text, "bad \xef\xbf\xbd byte");
}

TEST(MessageJson, KeysInAnyOrderReadTheSame) {
    auto a = parse_message(R"({"is_error":false,"tool_calls":[],"text":"t","role":"Assistant","synthetic":true})");
    auto b = parse_message(R"({"role":"Assistant","text":"t","tool_calls":[],"is_error":false,"synthetic":true})");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    // The reader finds fields by name and the writer uses its own order, so rewriting a record
    // brings it to one fixed form.
    EXPECT_EQ(to_json_text(*a), to_json_text(*b));
}

TEST(MessageJson, ReadDefaults) {
    // These four fields are the smallest record the reader accepts. The checks below fix the value
    // that stands in for each field left out.
    auto m = parse_message(R"({"role":"Tool","text":"","tool_calls":[],"is_error":false})");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->role, Role::Tool);
    EXPECT_FALSE(m->synthetic);
    EXPECT_FALSE(m->tool_call_id);
    EXPECT_FALSE(m->meta);
    EXPECT_FALSE(m->reasoning);
    EXPECT_FALSE(m->internal_origin);
    EXPECT_TRUE(m->images.empty());
    EXPECT_TRUE(m->reasoning_blocks.empty());

    // Null reads as absent; unknown keys are skipped; the object form of the role is accepted.
    auto n = parse_message(
        R"({"role":{"User":null},"text":"t","tool_calls":[],"is_error":false,"tool_call_id":null,)"
        R"("meta":null,"internal_origin":null,"reasoning":null,"later_field":[1,2]})");
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(n->role, Role::User);
    EXPECT_FALSE(n->internal_origin);
}

TEST(MessageJson, ReadFailures) {
    struct Case {
        const char* json;
        const char* contains;
    };
    // The first four cases drop one required field at a time. The last two show that nested
    // records have required fields of their own. Repeated keys need an explicit check, because
    // nlohmann accepts them by default and would hide one of the two values.
    const Case cases[] = {
        {R"({"text":"","tool_calls":[],"is_error":false})", "missing field `role`"},
        {R"({"role":"User","tool_calls":[],"is_error":false})", "missing field `text`"},
        {R"({"role":"User","text":"","is_error":false})", "missing field `tool_calls`"},
        {R"({"role":"User","text":"","tool_calls":[]})", "missing field `is_error`"},
        {R"({"role":"Robot","text":"","tool_calls":[],"is_error":false})", "unknown variant `Robot`"},
        {R"({"role":"User","text":"a","text":"b","tool_calls":[],"is_error":false})",
         "duplicate key \"text\""},
        {R"({"role":"User","text":1,"tool_calls":[],"is_error":false})", "`text`"},
        {R"({"role":"User","text":"","tool_calls":[{"id":"1","name":"x"}],"is_error":false})",
         "missing field `arguments`"},
        {R"({"role":"User","text":"","tool_calls":[],"is_error":false,"images":[{"data":"x"}]})",
         "missing field `media_type`"},
    };
    for (const auto& c : cases) {
        auto m = parse_message(c.json);
        ASSERT_FALSE(m) << c.json;
        // Looks for a part of the message, so wording around the field name can change without
        // breaking the cases.
        EXPECT_NE(m.error().to_string().find(c.contains), std::string::npos)
            << m.error().to_string();
    }
}

// A role read from a file reaches error texts and warnings: it is cut short and printed safely.
TEST(MessageJson, UnknownRoleIsShownCutAndEscaped) {
    // The role begins with an escape character and a bell, which a terminal would act on if they
    // were printed raw, followed by 100000 letters that would flood a log.
    const std::string role = "\x1b]0;owned\x07" + std::string(100000, 'R');
    Json j = Json::object();
    j["role"] = role;
    j["text"] = "";
    j["tool_calls"] = Json::array();
    j["is_error"] = false;
    // dump writes the two control characters as JSON escapes and the parser turns them back into
    // raw characters, so it is the error text that has to escape them again.
    auto m = parse_message(j.dump());
    ASSERT_FALSE(m);
    const std::string text = m.error().to_string();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    EXPECT_LT(text.size(), 400u);
    EXPECT_NE(text.find("unknown variant `\\u{1b}]0;owned\\u{7}RRR"), std::string::npos) << text;
    // The ellipsis stands just before the closing backtick and the list of expected names still
    // follows. The cut is applied to the role, not to the finished message, so the useful end is
    // kept.
    EXPECT_NE(text.find("\u2026`, expected one of `System`"), std::string::npos) << text;
}

TEST(MessageJson, MetaReadRules) {
    auto base = to_json(*full_message().meta);
    struct Case {
        const char* drop;
        bool ok;
    };
    const Case cases[] = {
        {"tokens", false},       {"elapsed_ms", false}, {"reasoning_elapsed_ms", true},
        {"ctx_window", false},   {"used_tokens", false}, {"utilization", false},
        {"round", false},        {"turn_id", true},     {"request_id", true},
        {"provider_model", true}, {"finish_reason", true},
    };
    for (const auto& c : cases) {
        // Starts from a fresh copy, so exactly one key is missing in each case.
        auto j = base;
        j.erase(c.drop);
        auto meta = message_meta_from_json(j);
        EXPECT_EQ(static_cast<bool>(meta), c.ok) << c.drop;
    }
    auto j = base;
    j.erase("finish_reason");
    j.erase("turn_id");
    auto meta = message_meta_from_json(j);
    ASSERT_TRUE(meta);
    // An absent finish reason reads as an empty string and an absent turn id as zero, so neither
    // can be told apart from a stored value of that kind.
    EXPECT_EQ(meta->finish_reason, "");
    EXPECT_EQ(meta->turn_id, 0u);

    j = base;
    // This is 2 to the power 32, one more than the field can hold. A plain conversion would wrap
    // it to 0, and the -1 below to 4294967295; both must be refused instead.
    j["used_tokens"] = 4294967296ull;
    EXPECT_FALSE(message_meta_from_json(j));
    j["used_tokens"] = -1;
    EXPECT_FALSE(message_meta_from_json(j));
}

TEST(MessageJson, SnapshotReadRules) {
    // Version and messages are required, while the epoch and the counters start at zero when
    // absent.
    auto s = parse_snapshot(R"({"version":1,"messages":[]})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cache_epoch, 0u);
    EXPECT_EQ(s->turn_counter, 0u);
    EXPECT_FALSE(parse_snapshot(R"({"messages":[]})"));
    EXPECT_FALSE(parse_snapshot(R"({"version":1})"));
    EXPECT_FALSE(parse_snapshot(R"({"version":1,"messages":[],"version":1})"));
    auto bad = parse_snapshot(R"({"version":1,"messages":[{"role":"User"}]})");
    ASSERT_FALSE(bad);
    // The error names the list and the index, so a damaged entry can be found in a long history.
    // Of the several fields missing here, the first one is reported.
    EXPECT_EQ(bad.error().to_string(), "`messages`[0]: missing field `text`");
}

TEST(TokenUsage, MergeKeepsLargerCounters) {
    // The larger value is taken for each counter separately: 10 over 8, 7 over 5, 3 over 0. The
    // counters are not added, and the second report does not simply replace the first.
    EXPECT_EQ(merge_token_usage({10, 5, 0}, {8, 7, 3}), (TokenUsage{10, 7, 3}));
    EXPECT_EQ(merge_token_usage({}, {}), TokenUsage{});
}

}  // namespace
}  // namespace quorvel::kernel
