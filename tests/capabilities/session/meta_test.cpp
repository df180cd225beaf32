// SessionMeta: exact pretty form, read rules, validation and the limits at both sides.
#include "capabilities/session/meta.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace quorvel::capabilities::session {
namespace {

// Builds two SessionMeta values and the exact JSON text that belongs to them, then drives
// encode_meta, decode_meta and validate_meta from tables of cases. minimal() is the common
// starting point: full() extends it, the validation table applies one change to a fresh copy of
// it, and the size test pads its name. The tests share no mutable state and can run in any order.
// A value changed in minimal() or full() has to be changed in the matching text too, because the
// two are compared byte for byte.
SessionMeta minimal() {
    SessionMeta m;
    m.v = 1;
    m.id = "s1";
    m.name = "session-s1";
    m.owner = StorageOwner::Native;
    m.working_dir = "/work/p";
    m.created_at = 1700000000000;
    m.updated_at = 1700000000500;
    return m;
}

// Fifteen keys. import_info and fork_info are written as null when unset, while
// detached_model_usage, detached_unattributed_tokens, format_version and parent are left out
// altogether, so the encoder treats these two groups of unset fields differently.
constexpr std::string_view kMinimal = R"({
  "v": 1,
  "id": "s1",
  "name": "session-s1",
  "user_renamed": false,
  "ai_named": false,
  "owner": "native",
  "import_info": null,
  "fork_info": null,
  "working_dir": "/work/p",
  "created_at": 1700000000000,
  "updated_at": 1700000000500,
  "turn_count": 0,
  "message_count": 0,
  "turn_stats": [],
  "origin": "manual"
})";

// Fills the four fields whose keys are absent from kMinimal, and more. The validation table
// borrows import_info and fork_info from here, so both must stay valid on their own: 64
// hexadecimal characters, a non-zero importer version and lineage ids other than "s1". Otherwise a
// case would report a different error from the one it sets up.
SessionMeta full() {
    SessionMeta m = minimal();
    m.import_info = ImportInfo{"core-session-json", std::string(64, 'A'), 4, ImportKind::MetadataOnly};
    m.fork_info = ForkInfo{"root", "par", 5, 3, 1};
    m.turn_count = 2;
    m.message_count = 6;
    TurnStat plain;
    plain.after_message = 4;
    plain.turn_id = 9;
    plain.tool_call_count = 1;
    plain.duration_ms = 10;
    plain.total_tokens = 500;
    // Copying plain makes the two stats differ in position_valid and model_usage alone. The first
    // then shows that an empty model_usage writes no key, the second that a filled one does.
    TurnStat with_usage = plain;
    with_usage.position_valid = false;
    with_usage.model_usage = {{"openai", "gpt", {1, 2, 0}}};
    m.turn_stats = {plain, with_usage};
    m.detached_model_usage = {{"p", "m", {7, 8, 9}}};
    m.detached_unattributed_tokens = 42;
    m.origin = SessionOrigin::Delegated;
    m.format_version = 15;
    m.parent = "lead";
    return m;
}

constexpr std::string_view kFull = R"({
  "v": 1,
  "id": "s1",
  "name": "session-s1",
  "user_renamed": false,
  "ai_named": false,
  "owner": "native",
  "import_info": {
    "legacy_schema": "core-session-json",
    "source_sha256": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "importer_version": 4,
    "kind": "metadata_only"
  },
  "fork_info": {
    "root_id": "root",
    "parent_id": "par",
    "forked_at_ms": 5,
    "base_message_count": 3,
    "base_turn_count": 1
  },
  "working_dir": "/work/p",
  "created_at": 1700000000000,
  "updated_at": 1700000000500,
  "turn_count": 2,
  "message_count": 6,
  "turn_stats": [
    {
      "after_message": 4,
      "position_valid": true,
      "turn_id": 9,
      "round_count": 0,
      "tool_call_count": 1,
      "duration_ms": 10,
      "total_tokens": 500,
      "errored": false,
      "used_tokens": 0,
      "ctx_window": 0
    },
    {
      "after_message": 4,
      "position_valid": false,
      "turn_id": 9,
      "round_count": 0,
      "tool_call_count": 1,
      "duration_ms": 10,
      "total_tokens": 500,
      "errored": false,
      "used_tokens": 0,
      "ctx_window": 0,
      "model_usage": [
        {
          "provider_id": "openai",
          "model_id": "gpt",
          "tokens": {
            "input": 1,
            "output": 2,
            "cached_input": 0
          }
        }
      ]
    }
  ],
  "detached_model_usage": [
    {
      "provider_id": "p",
      "model_id": "m",
      "tokens": {
        "input": 7,
        "output": 8,
        "cached_input": 9
      }
    }
  ],
  "detached_unattributed_tokens": 42,
  "origin": "delegated",
  "format_version": 15,
  "parent": "lead"
})";

TEST(SessionMetaJson, FifteenAndNineteenKeysAgainstPrettyFixtures) {
    struct Case {
        SessionMeta meta;
        std::string_view text;
    };
    const Case cases[] = {{minimal(), kMinimal}, {full(), kFull}};
    for (const auto& c : cases) {
        auto encoded = encode_meta(c.meta, "session meta");
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, c.text);
        // Decoding reads the fixture and not the encoder's output, so the reader is checked
        // against the fixed text even when the encoder has gone wrong.
        auto decoded = decode_meta(c.text);
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(*decoded, c.meta);
    }
}

TEST(SessionMetaJson, ReadDefaultsNullsAndUnknownKeys) {
    // v, owner and origin are absent and come back as 0, Unconfirmed and Manual. A null for
    // import_info, fork_info or parent reads as unset, and a negative created_at is taken as it
    // stands.
    auto m = decode_meta(R"({"id":"s","name":"n","working_dir":"/w","created_at":-5,"updated_at":2,
        "import_info":null,"fork_info":null,"parent":null,"extra":{"deep":[1,2]},
        "turn_stats":[{"tool_call_count":1,"duration_ms":2,"total_tokens":3}]})");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->v, 0u);
    EXPECT_EQ(m->owner, StorageOwner::Unconfirmed);
    EXPECT_EQ(m->origin, SessionOrigin::Manual);
    EXPECT_EQ(m->created_at, -5);
    EXPECT_FALSE(m->import_info || m->fork_info || m->parent);
    ASSERT_EQ(m->turn_stats.size(), 1u);
    EXPECT_TRUE(m->turn_stats[0].position_valid);  // missing reads as true
    // Unknown keys are tolerated on reading but not carried along: once the record is encoded
    // again, extra is gone.
    EXPECT_EQ(encode_meta(*m, "session meta")->find("extra"), std::string::npos);
}

TEST(SessionMetaJson, RefusedRecords) {
    // Holds the fields without braces or a trailing comma, so that a case can open the object, add
    // a comma and one more key, and close it.
    const std::string base = R"("id":"s","name":"n","working_dir":"/w","created_at":1,"updated_at":2)";
    struct Case {
        std::string json;
        const char* contains;
    };
    // The integer cases sit just outside their ranges: 4294967296 is 2^32, 18446744073709551616 is
    // 2^64 and 9223372036854775808 is 2^63. A whole number written as 1.0 is refused as well.
    // user_renamed may be missing but not null, unlike import_info.
    const Case cases[] = {
        {R"({"name":"n","working_dir":"/w","created_at":1,"updated_at":2})", "missing field `id`"},
        {R"({"id":"s","name":"n","working_dir":"/w","created_at":1})", "missing field `updated_at`"},
        {"{" + base + R"(,"id":"t"})", "duplicate key"},
        {"{" + base + R"(,"owner":"Native"})", "unknown variant `Native`, expected one of `unconfirmed`, `legacy`, `native`"},
        {"{" + base + R"(,"origin":"cron"})", "unknown variant `cron`"},
        {"{" + base + R"(,"origin":"\u001b]0;x\u0007)" + std::string(100000, 'k') + R"("})",
         "unknown variant `\\u{1b}]0;x\\u{7}kkk"},
        {"{" + base + R"(,"turn_count":4294967296})", "`turn_count`"},
        {"{" + base + R"(,"turn_count":1.0})", "`turn_count`"},
        {"{" + base + R"(,"turn_count":-1})", "`turn_count`"},
        {"{" + base + R"(,"detached_unattributed_tokens":18446744073709551616})", "`detached_unattributed_tokens`"},
        {R"({"id":"s","name":"n","working_dir":"/w","created_at":9223372036854775808,"updated_at":2})", "`created_at`"},
        {"{" + base + R"(,"user_renamed":null})", "`user_renamed`"},
        {"{" + base + R"(,"import_info":{"legacy_schema":"x","source_sha256":"y","importer_version":1}})",
         "missing field `kind`"},
        {"{" + base + R"(,"turn_stats":[{"tool_call_count":1,"duration_ms":2}]})", "missing field `total_tokens`"},
        {"{" + base + "} x", "invalid JSON"},
        {"[1]", "SessionMeta"},
    };
    for (const auto& c : cases) {
        auto m = decode_meta(c.json);
        ASSERT_FALSE(m) << c.json;
        const auto* corrupt = store_error(m.error())->as<store_err::Corrupt>();
        // An ASSERT is needed here because the next lines dereference corrupt, which is null when
        // the error is of another kind.
        ASSERT_NE(corrupt, nullptr) << c.json;
        EXPECT_EQ(corrupt->kind, "session meta");
        EXPECT_NE(corrupt->message.find(c.contains), std::string::npos) << c.json.substr(0, 200) << " -> "
                                                                        << corrupt->message.substr(0, 200);
        EXPECT_LT(corrupt->message.size(), 300u) << corrupt->message.substr(0, 200);
        EXPECT_EQ(corrupt->message.find('\x1b'), std::string::npos);
    }
}

// Turns the result into text, so that a table entry can use the empty string for a record that
// passes.
std::string validation_error(const SessionMeta& m) {
    auto r = validate_meta(m);
    return r ? "" : r.error().message();
}

TEST(SessionMetaValidation, RulesInOrder) {
    struct Case {
        std::function<void(SessionMeta&)> change;
        std::string error;
    };
    // Limits are tried on both sides: 8388608 bytes (8 * 1024 * 1024) pass and 8388609 fail, as do
    // 100000 and 100001 turn stats. minimal() is owned by Native and has the id s1, so the
    // ownership cases change the owner first, and a root_id of "s1" makes the fork its own
    // ancestor.
    const Case cases[] = {
        {[](SessionMeta&) {}, ""},
        {[](SessionMeta& m) { m.id = "a/b"; }, R"(invalid session id "a/b": path separators and absolute paths are not allowed)"},
        {[](SessionMeta& m) { m.name.assign(8388608, 'n'); }, ""},
        {[](SessionMeta& m) { m.name.assign(8388609, 'n'); }, "session name exceeds 8388608 bytes/items (actual 8388609)"},
        {[](SessionMeta& m) { m.working_dir.assign(8388609, 'w'); },
         "working directory exceeds 8388608 bytes/items (actual 8388609)"},
        {[](SessionMeta& m) { m.owner = StorageOwner::Legacy; m.import_info = full().import_info; },
         "corrupt session meta: import_info requires owner=native"},
        {[](SessionMeta& m) { m.import_info = full().import_info; m.import_info->legacy_schema.assign(8388609, 'l'); },
         "legacy schema exceeds 8388608 bytes/items (actual 8388609)"},
        {[](SessionMeta& m) { m.import_info = full().import_info; m.import_info->importer_version = 0; },
         "corrupt session meta: importer_version must be non-zero"},
        {[](SessionMeta& m) { m.import_info = full().import_info; m.import_info->source_sha256.pop_back(); },
         "corrupt session meta: source_sha256 must be 64 hexadecimal characters"},
        {[](SessionMeta& m) { m.import_info = full().import_info; m.import_info->source_sha256[10] = 'g'; },
         "corrupt session meta: source_sha256 must be 64 hexadecimal characters"},
        {[](SessionMeta& m) { m.owner = StorageOwner::Unconfirmed; m.fork_info = full().fork_info; },
         "corrupt session meta: fork_info requires owner=native"},
        {[](SessionMeta& m) { m.fork_info = full().fork_info; m.fork_info->parent_id = "con"; },
         R"(invalid session id "con": is a reserved Windows device name)"},
        {[](SessionMeta& m) { m.fork_info = full().fork_info; m.fork_info->root_id = "s1"; },
         "corrupt session meta: fork lineage cannot reference the fork itself"},
        {[](SessionMeta& m) { m.fork_info = full().fork_info; m.fork_info->forked_at_ms = -1; },
         "corrupt session meta: forked_at_ms must be non-negative"},
        {[](SessionMeta& m) { m.turn_stats.resize(100000); }, ""},
        {[](SessionMeta& m) { m.turn_stats.resize(100001); },
         "meta turn stats exceeds 100000 bytes/items (actual 100001)"},
    };
    // A fresh minimal() for each case keeps one change from leaking into the next. The index
    // identifies a failing case because the entries have no names.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SessionMeta m = minimal();
        cases[i].change(m);
        EXPECT_EQ(validation_error(m), cases[i].error) << "case " << i;
    }
}

TEST(SessionMetaJson, EncodedSizeLimitAtBothSides) {
    SessionMeta m = minimal();
    const std::size_t base = encode_meta(m, "session meta")->size();
    // The letter n needs no escaping in JSON, so each one added to the name adds exactly one byte
    // to the text. With base bytes already used, 4194304 - base more give 4194304, the largest
    // size accepted, and one further letter gives the refused 4194305.
    m.name.append(4194304 - base, 'n');
    // The second argument is the label that the error message starts with, as the last check
    // shows.
    auto exact = encode_meta(m, "session index");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 4194304u);
    m.name.push_back('n');
    auto over = encode_meta(m, "session index");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "session index exceeds 4194304 bytes/items (actual 4194305)");
}

}  // namespace
}  // namespace quorvel::capabilities::session
