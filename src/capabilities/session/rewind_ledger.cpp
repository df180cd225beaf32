// Reading, checking and writing the rewind ledger and the rewind transaction journal.
#include "capabilities/session/rewind_ledger.hpp"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/rewind_error.hpp"
#include "capabilities/session/rewind_ops.hpp"
#include "capabilities/session/rewind_store.hpp"
#include "capabilities/session/store_error.hpp"
#include "kernel/message_json.hpp"

namespace quorvel::capabilities::session::rewind {

namespace {

using LedgerJson = nlohmann::ordered_json;

// An absent text becomes an explicit null, so its key stays in the object and every later member
// keeps its position.
LedgerJson ledger_optional_text(const std::optional<std::string>& text) {
    return text ? LedgerJson(*text) : LedgerJson(nullptr);
}

LedgerJson ledger_point_json(const RewindPoint& point) {
    // Starts as an explicit array: a default-constructed value would be null, and a point that
    // changed no files would then fail the list check in ledger_array_member when read back.
    LedgerJson files = LedgerJson::array();
    for (const FileChangeSummary& f : point.files)
        files.push_back({{"path", f.path}, {"additions", f.additions}, {"deletions", f.deletions}, {"binary", f.binary}});
    // ordered_json keeps insertion order, so the keys must be added in the order of the positions
    // that ledger_point_from_json passes, 0 for turn_id up to 5 for files.
    LedgerJson out = LedgerJson::object();
    out["turn_id"] = point.turn_id;
    out["prompt_number"] = point.prompt_number;
    out["prompt_preview"] = point.prompt_preview;
    out["before_tree"] = ledger_optional_text(point.before_tree);
    out["after_tree"] = ledger_optional_text(point.after_tree);
    out["files"] = std::move(files);
    return out;
}

LedgerJson ledger_points_json(std::span<const RewindPoint> points) {
    // Zero points must come out as an empty list, not null, because the decoders demand a list.
    LedgerJson out = LedgerJson::array();
    for (const RewindPoint& p : points) out.push_back(ledger_point_json(p));
    return out;
}

// A ledger_member by name, or by position when the object is written as an array of its values; null
// when absent and optional.
Result<const LedgerJson*> ledger_member(const LedgerJson& value, std::size_t index, std::string_view name, bool required) {
    // The result points into the caller's value rather than to a copy, so that value has to
    // outlive each use of it.
    const LedgerJson* found = nullptr;
    // A list that is too short counts as lacking the member, just like an object without the key.
    // Surplus list entries and unknown keys are ignored.
    if (value.is_array()) {
        if (index < value.size()) found = &value[index];
    } else if (value.is_object()) {
        if (auto it = value.find(name); it != value.end()) found = &*it;
    } else {
        return Error(ErrorKind::invalid_data, "invalid type: expected an object");
    }
    if (!found && required) return Error(ErrorKind::invalid_data, "missing field `" + std::string(name) + "`");
    return found;
}

Result<std::uint64_t> ledger_unsigned_member(const LedgerJson& value, std::size_t index, std::string_view name) {
    auto found = ledger_member(value, index, name, /*required=*/true);
    if (!found) return std::move(found).error();
    // The parser stores 5 as unsigned, -5 as signed and 5.0 as floating point, so only the first
    // gets through and no value is converted silently.
    if (!(*found)->is_number_unsigned())
        return Error(ErrorKind::invalid_data, "invalid type for `" + std::string(name) + "`: expected an unsigned integer");
    return (*found)->get<std::uint64_t>();
}

Result<std::string> ledger_text_member(const LedgerJson& value, std::size_t index, std::string_view name) {
    auto found = ledger_member(value, index, name, /*required=*/true);
    if (!found) return std::move(found).error();
    if (!(*found)->is_string()) return Error(ErrorKind::invalid_data, "invalid type for `" + std::string(name) + "`: expected a string");
    return (*found)->get<std::string>();
}

Result<bool> ledger_bool_member(const LedgerJson& value, std::size_t index, std::string_view name) {
    auto found = ledger_member(value, index, name, /*required=*/true);
    if (!found) return std::move(found).error();
    if (!(*found)->is_boolean()) return Error(ErrorKind::invalid_data, "invalid type for `" + std::string(name) + "`: expected a boolean");
    return (*found)->get<bool>();
}

// A missing key, a list that ends too early and an explicit null all read as no value. An empty
// string is still a value and is left for the later validation to judge.
Result<std::optional<std::string>> ledger_nullable_text_member(const LedgerJson& value, std::size_t index, std::string_view name) {
    auto found = ledger_member(value, index, name, /*required=*/false);
    if (!found) return std::move(found).error();
    if (!*found || (*found)->is_null()) return std::optional<std::string>();
    if (!(*found)->is_string()) return Error(ErrorKind::invalid_data, "invalid type for `" + std::string(name) + "`: expected a string");
    return std::optional<std::string>((*found)->get<std::string>());
}

Result<const LedgerJson*> ledger_array_member(const LedgerJson& value, std::size_t index, std::string_view name) {
    auto found = ledger_member(value, index, name, /*required=*/true);
    if (!found) return std::move(found).error();
    // Checking the type here lets callers loop over the result directly; iterating a non-list JSON
    // value would not fail by itself.
    if (!(*found)->is_array()) return Error(ErrorKind::invalid_data, "invalid type for `" + std::string(name) + "`: expected a list");
    return *found;
}

// The numbers are positions for the form written as a list and mirror the key order of
// ledger_point_json. Changing the order on one side alone would make list-form input land in the
// wrong fields.
Result<RewindPoint> ledger_point_from_json(const LedgerJson& value) {
    RewindPoint point;
    point.turn_id = QV_TRY(ledger_unsigned_member(value, 0, "turn_id"));
    point.prompt_number = QV_TRY(ledger_unsigned_member(value, 1, "prompt_number"));
    point.prompt_preview = QV_TRY(ledger_text_member(value, 2, "prompt_preview"));
    point.before_tree = QV_TRY(ledger_nullable_text_member(value, 3, "before_tree"));
    point.after_tree = QV_TRY(ledger_nullable_text_member(value, 4, "after_tree"));
    const LedgerJson* files = QV_TRY(ledger_array_member(value, 5, "files"));
    // An entry that is neither an object nor a list is turned away by ledger_member at the first
    // field, and one bad entry fails the whole point.
    for (const LedgerJson& f : *files) {
        FileChangeSummary file;
        file.path = QV_TRY(ledger_text_member(f, 0, "path"));
        file.additions = QV_TRY(ledger_unsigned_member(f, 1, "additions"));
        file.deletions = QV_TRY(ledger_unsigned_member(f, 2, "deletions"));
        file.binary = QV_TRY(ledger_bool_member(f, 3, "binary"));
        point.files.push_back(std::move(file));
    }
    return point;
}

Result<std::vector<RewindPoint>> ledger_points_from_json(const LedgerJson& list) {
    std::vector<RewindPoint> points;
    for (const LedgerJson& p : list) {
        RewindPoint point = QV_TRY(ledger_point_from_json(p));
        points.push_back(std::move(point));
    }
    return points;
}

Result<std::uint32_t> ledger_version_member(const LedgerJson& value) {
    std::uint64_t version = QV_TRY(ledger_unsigned_member(value, 0, "version"));
    // The range is checked before narrowing: 4294967298 would otherwise be cut down to 2 and pass
    // as a supported version.
    if (version > 0xffffffffULL) return Error(ErrorKind::invalid_data, "invalid value for `version`: out of range");
    return static_cast<std::uint32_t>(version);
}

std::string ledger_display_of(const Error& error) { return error.message(); }

// Returns the first broken rule as text, or nothing when all hold. Ledgers and both point lists of
// a journal share these rules, so tightening one here also affects which existing files can still
// be read.
std::optional<std::string> ledger_validate_points(std::span<const RewindPoint> points) {
    if (points.size() > kMaxRewindPoints) return "more than 100 rewind points";
    // Starting at 0 and refusing equal ids means that turn id 0 is never valid. Ids 1, 3, 7 pass,
    // gaps included, while 3, 3 or 5, 4 fail.
    std::uint64_t previous = 0;
    for (const RewindPoint& p : points) {
        // Both trees or neither: this check is what allows after_tree to be dereferenced below
        // after testing before_tree alone.
        if (p.before_tree.has_value() != p.after_tree.has_value()) return "rewind point has only one workspace tree";
        if (p.before_tree) {
            // The result is false on failure, hence the negation. Only the form is tested, 4 to 64
            // hex digits; whether the store holds such an object is not asked here.
            if (auto bad = check_object_id(*p.before_tree); !bad) return ledger_display_of(bad.error());
            if (auto bad = check_object_id(*p.after_tree); !bad) return ledger_display_of(bad.error());
        }
        if (p.turn_id <= previous) return "rewind turn ids are not strictly increasing";
        previous = p.turn_id;
    }
    return std::nullopt;
}

std::string ledger_unsupported_version(std::uint32_t found, std::uint32_t maximum) {
    return "unsupported version " + std::to_string(found) + " (maximum " + std::to_string(maximum) + ")";
}

// The session store's bounded read; none for a missing file.
Result<std::optional<std::string>> ledger_read_if_present(const std::filesystem::path& path, std::string_view kind,
                                                   std::uint64_t limit) {
    auto bytes = read_file_limited(path, kind, limit);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    // A missing file can show up as the store's typed NotFound or as a plain not_found error, and
    // both mean absent. Any other failure is passed on, so an unreadable file is never mistaken
    // for an absent one.
    const SessionStoreError* typed = store_error(bytes.error());
    if ((typed && typed->as<store_err::NotFound>()) || bytes.error().kind() == ErrorKind::not_found)
        return std::optional<std::string>();
    return std::move(bytes).error();
}

// Fails both when no lease is held and when check_lease rejects the one held. The journal writers
// call it before anything else, so a session without its lease leaves the file untouched.
Result<void> ledger_check_active_lease(const RewindFiles& files) {
    if (!files.lease) return ledger(std::string(kNoActiveLease));
    if (auto owned = check_lease(files.dir, *files.lease); !owned) return ledger(owned.error().message());
    return {};
}

}  // namespace

std::optional<std::string> validate_ledger(std::uint32_t version, std::span<const RewindPoint> points) {
    // Version 1 is still readable and follows the same rules as version 2. Since encode_ledger
    // writes 2, an old ledger is upgraded the next time it is saved.
    if (version != 1 && version != 2) return ledger_unsupported_version(version, 2);
    return ledger_validate_points(points);
}

std::optional<std::string> validate_journal(const RewindTransactionJournal& journal) {
    // The journal counts its versions separately from the ledger, so a journal marked 2 is refused
    // although a ledger marked 2 is fine.
    if (journal.version != 1) return ledger_unsupported_version(journal.version, 1);
    if (auto bad = ledger_validate_points(journal.previous_points)) return bad;
    if (auto bad = ledger_validate_points(journal.retained_points)) return bad;
    // The sizes are compared first because std::equal walks previous_points for as long as
    // retained_points lasts and would run past its end. With previous turns 1, 2, 3, retaining 1,
    // 2 or nothing passes, while 1, 3 fails at the second point.
    const bool prefix = journal.retained_points.size() <= journal.previous_points.size() &&
                        std::equal(journal.retained_points.begin(), journal.retained_points.end(),
                                   journal.previous_points.begin());
    if (!prefix) return "retained rewind points are not a prefix of previous points";
    if (journal.recovery_tree) {
        if (auto bad = check_object_id(*journal.recovery_tree); !bad) return ledger_display_of(bad.error());
    } else if (!journal.restored_files.empty()) {
        return "restored files require a recovery tree";
    }
    for (const std::string& path : journal.restored_files)
        if (auto bad = check_relative_path(path); !bad) return ledger_display_of(bad.error());
    return std::nullopt;
}

// Writes the points as given, without validating them. The rules are applied on reading, so
// callers must pass points that satisfy validate_ledger.
std::string encode_ledger(std::span<const RewindPoint> points) {
    LedgerJson out = LedgerJson::object();
    out["version"] = 2;
    out["points"] = ledger_points_json(points);
    return json::dump_compact(out);
}

Result<std::string> encode_journal(const RewindTransactionJournal& journal) {
    LedgerJson out = LedgerJson::object();
    // The keys follow the positions decode_journal uses, 0 for version up to 6 for committed.
    out["version"] = journal.version;
    out["previous_points"] = ledger_points_json(journal.previous_points);
    out["retained_points"] = ledger_points_json(journal.retained_points);
    out["recovery_tree"] = ledger_optional_text(journal.recovery_tree);
    out["restored_files"] = journal.restored_files;
    out["target_snapshot"] = journal.target_snapshot ? kernel::to_json(*journal.target_snapshot) : LedgerJson(nullptr);
    out["committed"] = journal.committed;
    std::string bytes = json::dump_compact(out);
    // Measures the encoded bytes against the same limit read_journal applies, so a journal too big
    // to be read back is refused before it is written. Exactly the limit is still allowed.
    if (bytes.size() > kJournalLimit) return too_large(std::string(kJournalKind), kJournalLimit, bytes.size());
    return bytes;
}

Result<std::vector<RewindPoint>> decode_ledger(std::string_view bytes) {
    LedgerJson value = QV_TRY(json::parse(bytes));
    // The version is only judged by validate_ledger at the end, so a ledger of an unknown version
    // whose points have another shape reports the shape problem, not the version.
    std::uint32_t version = QV_TRY(ledger_version_member(value));
    const LedgerJson* list = QV_TRY(ledger_array_member(value, 1, "points"));
    std::vector<RewindPoint> points = QV_TRY(ledger_points_from_json(*list));
    if (auto bad = validate_ledger(version, points)) return Error(ErrorKind::invalid_data, *bad);
    return points;
}

Result<RewindTransactionJournal> decode_journal(std::string_view bytes) {
    LedgerJson value = QV_TRY(json::parse(bytes));
    RewindTransactionJournal journal;
    journal.version = QV_TRY(ledger_version_member(value));
    const LedgerJson* previous = QV_TRY(ledger_array_member(value, 1, "previous_points"));
    journal.previous_points = QV_TRY(ledger_points_from_json(*previous));
    const LedgerJson* retained = QV_TRY(ledger_array_member(value, 2, "retained_points"));
    journal.retained_points = QV_TRY(ledger_points_from_json(*retained));
    journal.recovery_tree = QV_TRY(ledger_nullable_text_member(value, 3, "recovery_tree"));
    const LedgerJson* restored = QV_TRY(ledger_array_member(value, 4, "restored_files"));
    for (const LedgerJson& path : *restored) {
        if (!path.is_string()) return Error(ErrorKind::invalid_data, "invalid type for `restored_files`: expected a string");
        journal.restored_files.push_back(path.get<std::string>());
    }
    // Absent and null both leave target_snapshot empty. In list form the null has to be there,
    // since committed is looked up at position 6.
    const LedgerJson* snapshot = QV_TRY(ledger_member(value, 5, "target_snapshot", /*required=*/false));
    if (snapshot && !snapshot->is_null()) {
        kernel::SessionSnapshot target = QV_TRY(kernel::snapshot_from_json(*snapshot));
        journal.target_snapshot = std::move(target);
    }
    // Required, with no fallback to false: a journal that does not say whether it was committed is
    // rejected.
    journal.committed = QV_TRY(ledger_bool_member(value, 6, "committed"));
    // Runs last because the rules compare fields with one another, such as the retained points
    // with the previous ones.
    if (auto bad = validate_journal(journal)) return Error(ErrorKind::invalid_data, *bad);
    return journal;
}

Result<std::vector<RewindPoint>> read_ledger(const std::filesystem::path& dir, std::string_view id) {
    std::filesystem::path path = QV_TRY(rewind_path(dir, id));
    std::optional<std::string> bytes = QV_TRY(ledger_read_if_present(path, kLedgerKind, kLedgerLimit));
    if (!bytes) return std::vector<RewindPoint>{};
    auto points = decode_ledger(*bytes);
    // Only decoding failures become corrupt errors carrying the path; errors from the bounded read
    // are returned unchanged.
    if (!points) return corrupt(std::string(kLedgerKind), path.string() + ": " + points.error().message());
    return points;
}

Result<void> write_ledger(const std::filesystem::path& dir, std::string_view id, std::span<const RewindPoint> points) {
    const std::string bytes = encode_ledger(points);
    // Checked before any file is touched, so an oversized ledger leaves the one on disk as it was.
    if (bytes.size() > kLedgerLimit) return too_large(std::string(kLedgerKind), kLedgerLimit, bytes.size());
    std::filesystem::path path = QV_TRY(rewind_path(dir, id));
    return atomic_write(path, bytes);
}

Result<std::optional<RewindTransactionJournal>> read_journal(const std::filesystem::path& dir, std::string_view id) {
    std::filesystem::path path = QV_TRY(rewind_txn_path(dir, id));
    std::optional<std::string> bytes = QV_TRY(ledger_read_if_present(path, kJournalKind, kJournalLimit));
    if (!bytes) return std::optional<RewindTransactionJournal>();
    auto journal = decode_journal(*bytes);
    // A damaged journal is an error and not "no journal", so the caller cannot take an interrupted
    // rewind for one that never began.
    if (!journal) return corrupt(std::string(kJournalKind), path.string() + ": " + journal.error().message());
    return std::optional<RewindTransactionJournal>(std::move(*journal));
}

Result<void> write_journal(const RewindFiles& files, const RewindTransactionJournal& journal) {
    QV_TRY(ledger_check_active_lease(files));
    // Validated before encoding, so a journal that decode_journal would reject never replaces the
    // existing one. The corrupt error is built only for its wording; like each failure here, it is
    // returned as a ledger error.
    if (auto bad = validate_journal(journal)) return ledger(corrupt(std::string(kJournalKind), *bad).message());
    auto bytes = encode_journal(journal);
    if (!bytes) return ledger(bytes.error().message());
    auto path = rewind_txn_path(files.dir, files.session_id);
    if (!path) return ledger(path.error().message());
    if (auto written = atomic_write(*path, *bytes); !written) return ledger(written.error().message());
    return {};
}

Result<void> clear_journal(const RewindFiles& files) {
    QV_TRY(ledger_check_active_lease(files));
    auto path = rewind_txn_path(files.dir, files.session_id);
    if (!path) return ledger(path.error().message());
    // ENOENT counts as success, so clearing can be repeated after an earlier call already removed
    // the file.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return ledger(io_error(*path, errno).message());
    return {};
}

}  // namespace quorvel::capabilities::session::rewind
