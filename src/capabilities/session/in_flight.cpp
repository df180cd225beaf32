// Encoding, reading and removing the in-flight snapshot.
#include "capabilities/session/in_flight.hpp"

#include <unistd.h>

#include "base/json.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/snapshot_limits.hpp"
#include "capabilities/session/store_error.hpp"
#include "kernel/message_json.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::capabilities::session {

namespace {

constexpr std::string_view kInflightKind = "inflight snapshot";
constexpr std::string_view kInflightRecord = "InflightSnapshot";

// Strict about the type: 0, 1 or "true" in place of a boolean is an error, not converted.
Result<bool> inflight_flag(const kernel::record::Json& value) {
    if (!value.is_boolean()) return kernel::record::invalid_type("replay_safe", "a boolean");
    return value.get<bool>();
}

// Reads the full 64-bit value before narrowing, so 4294967297 is refused instead of wrapping round
// to 1.
Result<std::uint32_t> inflight_version(const kernel::record::Json& value) {
    const std::uint64_t n = QV_TRY(kernel::record::read_u64(value, "version"));
    if (n > 0xffffffffu)
        return Error(ErrorKind::invalid_data, "`version`: invalid value: integer `" + std::to_string(n) + "`, expected u32");
    return static_cast<std::uint32_t>(n);
}

// Accepts two shapes: an object with named fields, which encode_inflight_snapshot writes, or an
// array of exactly three values. A new field has to be added to both branches and to the encoder.
Result<InflightSnapshot> inflight_from_json(const kernel::record::Json& value) {
    InflightSnapshot record;
    if (value.is_array()) {
        if (value.size() != 3)
            return Error(ErrorKind::invalid_data, "invalid length " + std::to_string(value.size()) +
                                                      ", expected struct " + std::string(kInflightRecord) +
                                                      " with 3 elements");
        // The array carries no names, so position alone decides the meaning: version, replay_safe,
        // snapshot.
        record.version = QV_TRY(inflight_version(value[0]));
        record.replay_safe = QV_TRY(inflight_flag(value[1]));
        record.snapshot = QV_TRY(kernel::snapshot_from_json(value[2]));
        return record;
    }
    auto r = QV_TRY(kernel::record::ObjectReader::open(value, kInflightRecord));
    record.version = QV_TRY(inflight_version(*QV_TRY(r.required("version"))));
    record.replay_safe = QV_TRY(inflight_flag(*QV_TRY(r.required("replay_safe"))));
    record.snapshot = QV_TRY(kernel::snapshot_from_json(*QV_TRY(r.required("snapshot"))));
    return record;
}

}  // namespace

// The reader and the remover both take the path from here, so they address the same file for an
// id.
Result<std::filesystem::path> inflight_snapshot_path(const std::filesystem::path& dir, std::string_view id) {
    return sidecar_path(dir, id, "snapshot.inflight");
}

Result<std::string> encode_inflight_snapshot(const InflightSnapshot& record) {
    kernel::record::Json j = kernel::record::Json::object();
    j["version"] = record.version;
    j["replay_safe"] = record.replay_safe;
    j["snapshot"] = kernel::to_json(record.snapshot);
    std::string bytes = json::dump_compact(j);
    // Measured on the encoded bytes against the limit that read_inflight_snapshot applies, so a
    // record is not produced that the reader would then refuse for its size.
    if (bytes.size() > kInflightSnapshotLimit)
        return too_large(std::string(kInflightKind), kInflightSnapshotLimit, bytes.size());
    return bytes;
}

// Works in stages, each needing the one before: bounded read, strict JSON parse, field decoding,
// version check, snapshot validation. An empty optional means only that no file exists; a file
// that is present but unusable is an error.
Result<std::optional<InflightSnapshot>> read_inflight_snapshot(const std::filesystem::path& dir, std::string_view id) {
    const std::filesystem::path path = QV_TRY(inflight_snapshot_path(dir, id));
    auto bytes = read_file_limited(path, kInflightKind, kInflightSnapshotLimit);
    if (!bytes) {
        const SessionStoreError* e = store_error(bytes.error());
        // Absence is the one failure turned into success. Oversized, unsafe or unreadable files
        // keep their error, so the caller cannot take them for a missing snapshot.
        if (e && e->io_kind() == ErrorKind::not_found) return std::optional<InflightSnapshot>();
        return bytes.error();
    }
    auto value = kernel::record::parse_strict(*bytes);
    if (!value) return corrupt(std::string(kInflightKind), parse_reason_without_text(value.error().to_string()));
    auto record = inflight_from_json(*value);
    if (!record) return corrupt(std::string(kInflightKind), record.error().to_string());
    // Runs after the whole record is decoded, so a record of another version whose fields also
    // differ is reported for its fields, not its version.
    if (record->version != kInflightSnapshotVersion)
        return corrupt(std::string(kInflightKind), "unsupported version " + std::to_string(record->version) +
                                                       " (expected " + std::to_string(kInflightSnapshotVersion) + ")");
    // Well-formed JSON of the right version is not enough: the snapshot must also pass
    // validate_snapshot before it is returned.
    QV_TRY(validate_snapshot(record->snapshot));
    return std::optional<InflightSnapshot>(std::move(record).value());
}

// Best effort: a bad path, a missing file and a failed unlink all go unreported, so callers cannot
// rely on the file being gone. If the entry is a symlink, unlink removes the link and leaves its
// target.
void remove_inflight_snapshot(const std::filesystem::path& dir, std::string_view id) {
    auto path = inflight_snapshot_path(dir, id);
    if (path) (void)::unlink(path->c_str());
}

}  // namespace quorvel::capabilities::session
