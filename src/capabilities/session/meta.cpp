// SessionMeta: JSON form and validation.
#include "capabilities/session/meta.hpp"

#include <array>

#include "base/debug_quote.hpp"
#include "base/json.hpp"
#include "capabilities/session/ids.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::capabilities::session {

using kernel::record::Json;
using kernel::record::ObjectReader;
using kernel::record::list_field;

namespace {

// Position is meaning in these tables: meta_enum casts the index of a matching name to the enum,
// and writing indexes by the enum value. "scheduled" at index 1 is SessionOrigin::Scheduled, so
// reordering either a table or its enum relabels records already on disk.
constexpr std::array<std::string_view, 3> kOwnerNames{"unconfirmed", "legacy", "native"};
constexpr std::array<std::string_view, 3> kOriginNames{"manual", "scheduled", "delegated"};
constexpr std::array<std::string_view, 2> kImportKindNames{"full", "metadata_only"};

// Reads an enum stored by name. Only an absent key gives the fallback; a value that is not a
// string, or a name outside the table, is an error, so a misspelt owner is not taken for the
// default. Matching is exact, including case.
template <typename E, std::size_t N>
Result<E> meta_enum(const ObjectReader& r, std::string_view key, E fallback,
                    const std::array<std::string_view, N>& names) {
    const Json* v = r.find(key);
    if (!v) return fallback;
    if (!v->is_string()) return kernel::record::invalid_type(key, "a string");
    const auto& name = v->get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
        if (name == names[i]) return static_cast<E>(i);
    }
    // Lists the accepted names in table order; the separator is skipped for the first, so the
    // import kinds end the message as `full`, `metadata_only`.
    std::string text = "unknown variant `" + shown_excerpt(name) + "`, expected one of ";
    for (std::size_t i = 0; i < N; ++i) text += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return Error(ErrorKind::invalid_data, std::move(text));
}

Json import_json(const ImportInfo& i) {
    Json j = Json::object();
    j["legacy_schema"] = i.legacy_schema;
    j["source_sha256"] = i.source_sha256;
    j["importer_version"] = i.importer_version;
    j["kind"] = kImportKindNames[static_cast<std::size_t>(i.kind)];
    return j;
}

Json fork_json(const ForkInfo& f) {
    Json j = Json::object();
    j["root_id"] = f.root_id;
    j["parent_id"] = f.parent_id;
    j["forked_at_ms"] = f.forked_at_ms;
    j["base_message_count"] = f.base_message_count;
    j["base_turn_count"] = f.base_turn_count;
    return j;
}

Result<ImportInfo> read_import(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "ImportInfo"));
    ImportInfo i;
    i.legacy_schema = QV_TRY(r.string("legacy_schema"));
    i.source_sha256 = QV_TRY(r.string("source_sha256"));
    i.importer_version = QV_TRY(r.u32("importer_version"));
    // meta_enum would turn an absent kind into Full, so absence is reported first. The fallback
    // passed below only satisfies the signature.
    if (!r.has("kind")) return kernel::record::missing_field("kind");
    i.kind = QV_TRY(meta_enum(r, "kind", ImportKind::Full, kImportKindNames));
    return i;
}

// All five fields are required, unlike the counters of the enclosing record. Only presence and
// type are settled here; validate_meta checks the ids and the sign of forked_at_ms.
Result<ForkInfo> read_fork(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "ForkInfo"));
    ForkInfo f;
    f.root_id = QV_TRY(r.string("root_id"));
    f.parent_id = QV_TRY(r.string("parent_id"));
    f.forked_at_ms = QV_TRY(r.i64("forked_at_ms"));
    f.base_message_count = QV_TRY(r.u32("base_message_count"));
    f.base_turn_count = QV_TRY(r.u32("base_turn_count"));
    return f;
}

// Absent and null both mean no record, matching the null that meta_to_json writes for import_info
// and fork_info. A record that is present but malformed fails the whole read, with the key added
// as context to show which nested record was bad.
template <typename T, typename F>
Result<std::optional<T>> optional_record(const ObjectReader& r, std::string_view key, F read) {
    const Json* v = r.find(key);
    if (!v || v->is_null()) return std::optional<T>();
    return std::optional<T>(QV_TRY(std::move(read(*v)).context("`" + std::string(key) + "`")));
}

// Only id, name, working_dir and the two timestamps must be present; the other fields take a
// default when their key is missing. This step settles shape and type, while version and
// validation rules are applied by read_stored_meta_file.
Result<SessionMeta> meta_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "SessionMeta"));
    SessionMeta m;
    // A record without v reads as version 0, which passes the later check because that refuses
    // only versions above kMetaVersion.
    m.v = QV_TRY(r.u32_or("v", 0));
    m.id = QV_TRY(r.string("id"));
    m.name = QV_TRY(r.string("name"));
    m.user_renamed = QV_TRY(r.boolean_or("user_renamed", false));
    m.ai_named = QV_TRY(r.boolean_or("ai_named", false));
    m.owner = QV_TRY(meta_enum(r, "owner", StorageOwner::Unconfirmed, kOwnerNames));
    m.import_info = QV_TRY(optional_record<ImportInfo>(r, "import_info", read_import));
    m.fork_info = QV_TRY(optional_record<ForkInfo>(r, "fork_info", read_fork));
    m.working_dir = QV_TRY(r.string("working_dir"));
    m.created_at = QV_TRY(r.i64("created_at"));
    m.updated_at = QV_TRY(r.i64("updated_at"));
    m.turn_count = QV_TRY(r.u32_or("turn_count", 0));
    m.message_count = QV_TRY(r.u32_or("message_count", 0));
    m.turn_stats = QV_TRY(list_field<TurnStat>(r, "turn_stats", false, turn_stat_from_json));
    m.detached_model_usage =
        QV_TRY(list_field<ModelUsageStat>(r, "detached_model_usage", false, model_usage_from_json));
    m.detached_unattributed_tokens = QV_TRY(r.u64_or("detached_unattributed_tokens", 0));
    m.origin = QV_TRY(meta_enum(r, "origin", SessionOrigin::Manual, kOriginNames));
    m.format_version = QV_TRY(r.u32_or("format_version", 0));
    m.parent = QV_TRY(r.opt_string("parent"));
    return m;
}

Json meta_to_json(const SessionMeta& m) {
    Json j = Json::object();
    j["v"] = m.v;
    j["id"] = m.id;
    j["name"] = m.name;
    j["user_renamed"] = m.user_renamed;
    j["ai_named"] = m.ai_named;
    j["owner"] = owner_name(m.owner);
    j["import_info"] = m.import_info ? import_json(*m.import_info) : Json(nullptr);
    j["fork_info"] = m.fork_info ? fork_json(*m.fork_info) : Json(nullptr);
    j["working_dir"] = m.working_dir;
    j["created_at"] = m.created_at;
    j["updated_at"] = m.updated_at;
    j["turn_count"] = m.turn_count;
    j["message_count"] = m.message_count;
    Json stats = Json::array();
    for (const auto& s : m.turn_stats) stats.push_back(to_json(s));
    j["turn_stats"] = std::move(stats);
    // The detached usage, format_version and parent are left out when they hold their default, and
    // the reader restores that default for a missing key. A new field that is omitted this way
    // needs the same default on both sides, or a record changes when it is written and read back.
    if (!m.detached_model_usage.empty()) {
        Json usage = Json::array();
        for (const auto& u : m.detached_model_usage) usage.push_back(to_json(u));
        j["detached_model_usage"] = std::move(usage);
    }
    if (m.detached_unattributed_tokens != 0) j["detached_unattributed_tokens"] = m.detached_unattributed_tokens;
    j["origin"] = origin_name(m.origin);
    if (m.format_version != 0) j["format_version"] = m.format_version;
    if (m.parent) j["parent"] = *m.parent;
    return j;
}

// Both letter cases pass, so one digest can be stored in two spellings that ImportInfo's equality
// treats as different.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

// The remainder keeps an out-of-range value inside the table: 3 gives index 0, "unconfirmed". A
// fourth enumerator needs both a longer table and a larger divisor, here and in origin_name.
std::string_view owner_name(StorageOwner owner) { return kOwnerNames[static_cast<std::size_t>(owner) % 3]; }
std::string_view origin_name(SessionOrigin origin) { return kOriginNames[static_cast<std::size_t>(origin) % 3]; }

// Failures of parsing and of reading fields both become Corrupt. Success means well formed only:
// the version and validate_meta are left to the caller.
Result<SessionMeta> decode_meta(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) return corrupt("session meta", parse_reason_without_text(value.error().to_string()));
    auto meta = meta_from_json(*value);
    if (!meta) return corrupt("session meta", meta.error().to_string());
    return std::move(meta).value();
}

// The size is taken from the pretty text, the very bytes that get written, and checked against the
// same limit that bounds the read. A record that passes here is therefore not refused for its size
// when read back. `kind` only names the record in the error.
Result<std::string> encode_meta(const SessionMeta& meta, std::string_view kind) {
    std::string text = json::dump_pretty(meta_to_json(meta));
    if (text.size() > kMetaLimit) return too_large(std::string(kind), kMetaLimit, text.size());
    return text;
}

// Runs on reading as well as on writing, so a rule tightened here also makes existing files that
// break it unreadable. Checks stop at the first broken rule.
Result<void> validate_meta(const SessionMeta& m) {
    QV_TRY(validate_session_id(m.id));
    if (m.name.size() > kMetaTextLimit) return too_large("session name", kMetaTextLimit, m.name.size());
    if (m.working_dir.size() > kMetaTextLimit) {
        return too_large("working directory", kMetaTextLimit, m.working_dir.size());
    }
    if (const auto& i = m.import_info) {
        // Import and fork details tie a record to native ownership: changing the owner while
        // either is set makes the record invalid.
        if (m.owner != StorageOwner::Native) return corrupt("session meta", "import_info requires owner=native");
        if (i->legacy_schema.size() > kMetaTextLimit) {
            return too_large("legacy schema", kMetaTextLimit, i->legacy_schema.size());
        }
        // Zero is the field's initial value, so this catches an importer that did not set its
        // version.
        if (i->importer_version == 0) return corrupt("session meta", "importer_version must be non-zero");
        if (!is_sha256_hex(i->source_sha256)) {
            return corrupt("session meta", "source_sha256 must be 64 hexadecimal characters");
        }
    }
    if (const auto& f = m.fork_info) {
        if (m.owner != StorageOwner::Native) return corrupt("session meta", "fork_info requires owner=native");
        QV_TRY(validate_session_id(f->root_id));
        QV_TRY(validate_session_id(f->parent_id));
        // Root and parent may be equal to each other, as for a direct fork of the root: id B with
        // root A and parent A passes, while id A with either of them A fails.
        if (f->root_id == m.id || f->parent_id == m.id) {
            return corrupt("session meta", "fork lineage cannot reference the fork itself");
        }
        if (f->forked_at_ms < 0) return corrupt("session meta", "forked_at_ms must be non-negative");
    }
    // The limit itself is allowed: 100000 entries pass and 100001 fail.
    if (m.turn_stats.size() > kMetaTurnStatsLimit) {
        return too_large("meta turn stats", kMetaTurnStatsLimit, m.turn_stats.size());
    }
    return ok();
}

}  // namespace quorvel::capabilities::session
