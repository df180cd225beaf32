// The catalogue's view of a legacy session file, read with a streaming parser so that the
// messages are counted without being built.
#include <optional>

#include "base/debug_quote.hpp"
#include "base/json_events.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/meta_store.hpp"

namespace quorvel::capabilities::session {

namespace {

// The position of a key here is its LegacyField value and its index in `seen`, so the three must
// change together.
constexpr std::string_view kLegacyKeys[] = {"id",         "name",     "working_dir", "created_at",
                                            "updated_at", "messages", "turn_stats"};
// The order matters: decode_legacy_catalog_meta requires kId through kMessages, so a field placed
// after kMessages is optional. kNone marks an unknown key and must not be used as an index.
enum LegacyField { kId, kName, kWorkingDir, kCreatedAt, kUpdatedAt, kMessages, kTurnStats, kNone = -1 };

// Takes the top-level fields it knows and counts the elements of the two lists without keeping
// them; every other value is passed over as it streams by.
class LegacyCatalogSink final : public json::EventSink {
public:
    // Filled while parsing. The values are usable only after decode_legacy_catalog_meta has
    // checked them.
    LegacyCatalogMeta meta;
    // Seconds as stored; a negative count is kept to be refused as a time that does not fit.
    std::optional<std::int64_t> created_negative;
    std::optional<std::int64_t> updated_negative;
    std::uint64_t created = 0;
    std::uint64_t updated = 0;
    bool seen[7] = {};
    // Set by fail() just before a callback returns false to stop the parse; the decoder builds its
    // error from it.
    std::string failure;

    bool on_null() override { return scalar("null"); }
    bool on_bool(bool) override { return scalar("a boolean"); }
    bool on_int(std::int64_t value) override {
        // The value is accepted here so that parsing goes on; the decoder refuses it later, after
        // the id and length checks.
        if (depth_ == 1 && (field_ == kCreatedAt || field_ == kUpdatedAt)) {
            (field_ == kCreatedAt ? created_negative : updated_negative) = value;
            return true;
        }
        return scalar("a negative integer");
    }
    bool on_uint(std::uint64_t value) override {
        if (depth_ == 1 && (field_ == kCreatedAt || field_ == kUpdatedAt)) {
            (field_ == kCreatedAt ? created : updated) = value;
            return true;
        }
        return scalar("an integer");
    }
    bool on_float(double, std::string_view) override { return scalar("a float"); }
    bool on_string(std::string& value) override {
        if (depth_ == 1 && (field_ == kId || field_ == kName || field_ == kWorkingDir)) {
            (field_ == kId ? meta.id : field_ == kName ? meta.name : meta.working_dir) = std::move(value);
            return true;
        }
        return scalar("a string");
    }
    bool on_key(std::string& name) override {
        // Keys inside nested values are ignored, so an "id" within a message neither sets the
        // session id nor counts as a duplicate.
        if (depth_ != 1) return true;
        // Cleared first, so that the value of an unknown key is not taken for that of the key
        // before it.
        field_ = kNone;
        for (int i = 0; i < 7; ++i) {
            if (name == kLegacyKeys[i]) field_ = static_cast<LegacyField>(i);
        }
        if (field_ == kNone) return true;
        if (seen[field_]) return fail("duplicate field `" + name + "`");
        seen[field_] = true;
        return true;
    }
    bool on_begin_object() override {
        if (depth_ == 0) return enter();
        return container("a map");
    }
    bool on_begin_array() override {
        if (depth_ == 0) return fail("invalid type: sequence, expected struct LegacyCatalogMeta");
        // Entering one of the two lists turns counting on. In {"messages":[{"a":[1,2]},3]} the
        // object and the 3 are at depth 2 and count, the inner 1 and 2 lie deeper and do not,
        // which gives 2 messages.
        if (depth_ == 1 && (field_ == kMessages || field_ == kTurnStats)) {
            counting_ = field_;
            return enter();
        }
        return container("a sequence");
    }
    bool on_end_object() override { return leave(); }
    bool on_end_array() override {
        // Only an array closing at depth 2 ends the counting; arrays nested in an element close at
        // a greater depth.
        if (depth_ == 2) counting_ = kNone;
        return leave();
    }

private:
    // Decides by position: an element of a counted list is counted, a known top-level field of the
    // wrong type fails, a bare value as the whole document fails, and anything else is skipped.
    bool scalar(std::string_view found) {
        if (depth_ == 2 && counting_ != kNone) return count(), true;
        if (depth_ == 1 && field_ != kNone) return wrong_type(found);
        if (depth_ == 0) return fail("invalid type: " + std::string(found) + ", expected struct LegacyCatalogMeta");
        return true;
    }
    bool container(std::string_view found) {
        // Counts the element before entering it, because afterwards the depth no longer matches.
        if (depth_ == 2 && counting_ != kNone) count();
        else if (depth_ == 1 && field_ != kNone) return wrong_type(found);
        return enter();
    }
    bool wrong_type(std::string_view found) {
        return fail("`" + std::string(kLegacyKeys[field_]) + "`: invalid type: " + std::string(found));
    }
    void count() { (counting_ == kMessages ? meta.message_count : meta.turn_count) += 1; }
    bool enter() {
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    bool fail(std::string message) {
        failure = std::move(message);
        return false;
    }

    // Open containers around the current value: 1 is directly inside the top-level object, 2
    // directly inside the value of one of its fields.
    int depth_ = 0;
    // The top-level key seen last. It stays set while its value streams by, so it has meaning only
    // together with `depth_`.
    LegacyField field_ = kNone;
    LegacyField counting_ = kNone;
};

}  // namespace

Result<LegacyCatalogMeta> decode_legacy_catalog_meta(std::string_view bytes, std::string_view file_id) {
    LegacyCatalogSink sink;
    if (auto failure = json::read_events(bytes, sink)) {
        // An empty reason means the sink stopped the parse, so its own message is used; otherwise
        // the parser's reason is given. Both get the line and column.
        const std::string reason =
            failure->reason.empty() ? sink.failure : parse_reason_without_text(failure->reason);
        return corrupt("legacy session", reason + " at line " + std::to_string(failure->line) + " column " +
                                             std::to_string(failure->column));
    }
    // Covers indexes 0 to 5. `turn_stats` is left out, so a file without it is still accepted.
    for (int i = kId; i <= kMessages; ++i) {
        if (!sink.seen[i]) return corrupt("legacy session", "missing field `" + std::string(kLegacyKeys[i]) + "`");
    }
    LegacyCatalogMeta meta = std::move(sink.meta);
    QV_TRY(validate_session_id(meta.id));
    if (meta.name.size() > kMetaTextLimit) return too_large("legacy session name", kMetaTextLimit, meta.name.size());
    if (meta.working_dir.size() > kMetaTextLimit) {
        return too_large("legacy working directory", kMetaTextLimit, meta.working_dir.size());
    }
    // The file is looked up by its name, so a copied or renamed file whose stored id differs is
    // refused instead of being listed under the wrong id.
    if (meta.id != file_id) {
        return corrupt("legacy session",
                       "file id " + debug_quoted(file_id) + " does not match stored id " + debug_quoted(meta.id));
    }
    auto millis = [](const std::optional<std::int64_t>& negative, std::uint64_t seconds) -> Result<std::int64_t> {
        if (negative) {
            return corrupt("legacy session",
                           "timestamp " + std::to_string(*negative) + " seconds does not fit epoch milliseconds");
        }
        // Stored times are whole seconds: 5 becomes 5000 milliseconds. A value the conversion
        // refuses ends the decoding with its error.
        return seconds_to_millis(seconds);
    };
    meta.created_at_ms = QV_TRY(millis(sink.created_negative, sink.created));
    meta.updated_at_ms = QV_TRY(millis(sink.updated_negative, sink.updated));
    return meta;
}

Result<LegacyCatalogMeta> read_legacy_catalog_meta(const std::filesystem::path& file) {
    const std::string bytes = QV_TRY(read_file_limited(file, "legacy session", kLegacySessionLimit));
    // The expected id is the file name without its last extension: `abc.json` must hold the id
    // `abc`.
    return decode_legacy_catalog_meta(bytes, file.stem().string());
}

}  // namespace quorvel::capabilities::session
