// The memory line format: parsing and rendering entry lines, ids, timestamps and patches.
#include "capabilities/memory/entry.hpp"

#include <array>
#include <span>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/toml/reader.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "capabilities/session/transcript_time.hpp"
#include "capabilities/tools/tool_args.hpp"

namespace quorvel::capabilities::memory {

namespace entry_detail {

using Json = nlohmann::ordered_json;

// Converts between one line of text and a MemoryEntry, and applies changes to an entry. A marked
// line is its bullet text followed by a metadata comment; parsing strips the frame, reads the
// record and then checks id, timestamps, labels and content, while rendering checks the content
// and escapes the record. An unmarked bullet is read as an entry with an id derived from its text.
// Order matters in this array: read_metadata() pairs positions 1 to 5 with the text members.
constexpr std::array<std::string_view, 8> kFields{"id",    "created_at", "updated_at", "expires_at",
                                                  "topic", "source",     "status",     "pinned"};
// Must follow the order of MemoryStatus, because names are looked up by enumerator value and
// positions are cast back.
constexpr std::array<std::string_view, 3> kStatusNames{"active", "outdated", "deprecated"};

Error invalid(std::string message) { return Error(ErrorKind::invalid_data, std::move(message)); }

Error metadata_error(const Error& reader) { return invalid("invalid memory metadata: " + reader.to_string()); }

// Letters, digits, "-", "_" and "." in ASCII; the length limit is in bytes.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes) return false;
    for (char c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Trimmed; empty becomes none; a line break or an over-long value is refused.
Result<std::optional<std::string>> checked_label(std::string_view value, std::size_t limit) {
    const std::string_view trimmed = text::trim(value);
    // Line breaks at the ends are already trimmed, so just those inside the value are refused. The
    // limit counts Unicode scalars, not bytes.
    if (trimmed.find_first_of("\r\n") != std::string_view::npos || utf8::scalar_count(trimmed) > limit)
        return invalid("memory topic/source is too long or contains a newline");
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
}

// Null means no value; any other type but a string is an error.
Result<std::optional<std::string>> optional_text(const Json& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return capabilities::tools::tool_args::invalid_type(value, "a string");
    return std::optional<std::string>(value.get<std::string>());
}

// The metadata record: an object of the eight known fields, or an array in field order.
Result<MemoryEntry> read_metadata(std::string_view json_text) {
    namespace args = capabilities::tools::tool_args;
    auto parsed = args::parse(json_text);
    if (!parsed) return metadata_error(parsed.error());
    const Json& value = *parsed;
    if (value.is_object()) {
        // Only an object has field names to check; an array is read by position.
        for (const auto& [key, _] : value.items()) {
            bool known = false;
            for (std::string_view f : kFields) known = known || f == key;
            if (!known) return metadata_error(invalid(toml::unknown_field_message(key, std::span(kFields))));
        }
    }
    auto reader = args::RecordReader::open(value, "MemoryMetadata", {kFields.begin(), kFields.end()}, 1);
    if (!reader) return metadata_error(reader.error());
    MemoryEntry entry;
    auto id = reader->string("id");
    if (!id) return metadata_error(id.error());
    entry.id = std::move(*id);
    // Same order as kFields after "id": index 0 here goes with "created_at" at 1, index 4 with
    // "source" at 5. Change both together.
    std::optional<std::string>* texts[] = {&entry.created_at, &entry.updated_at, &entry.expires_at, &entry.topic,
                                           &entry.source};
    for (std::size_t i = 0; i < 5; ++i) {
        auto text = optional_text(reader->get(kFields[i + 1]));
        if (!text) return metadata_error(text.error());
        *texts[i] = std::move(*text);
    }
    // A null status leaves the entry's default in place.
    if (const Json& status = reader->get("status"); !status.is_null()) {
        auto read = read_status(status);
        if (!read) return metadata_error(read.error());
        entry.status = *read;
    }
    auto pinned = reader->opt_bool("pinned");
    if (!pinned) return metadata_error(pinned.error());
    entry.pinned = pinned->value_or(false);
    return entry;
}

// The ordered object keeps the insertion order, which follows kFields. Absent optional fields are
// left out, while status and pinned are written for each entry.
std::string escaped_json(const MemoryEntry& entry) {
    Json meta = Json::object();
    meta["id"] = entry.id;
    if (entry.created_at) meta["created_at"] = *entry.created_at;
    if (entry.updated_at) meta["updated_at"] = *entry.updated_at;
    if (entry.expires_at) meta["expires_at"] = *entry.expires_at;
    if (entry.topic) meta["topic"] = *entry.topic;
    if (entry.source) meta["source"] = *entry.source;
    meta["status"] = std::string(status_name(entry.status));
    meta["pinned"] = entry.pinned;
    std::string out;
    // Brackets can occur only inside JSON strings, where the escape reads back as the same
    // character. A topic containing "-->" therefore cannot end the surrounding comment early.
    for (char c : json::dump_compact(meta)) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else out += c;
    }
    return out;
}

}  // namespace entry_detail

std::string_view status_name(MemoryStatus status) { return entry_detail::kStatusNames[static_cast<int>(status)]; }

std::optional<MemoryStatus> status_from_name(std::string_view name) {
    for (std::size_t i = 0; i < entry_detail::kStatusNames.size(); ++i)
        if (entry_detail::kStatusNames[i] == name) return static_cast<MemoryStatus>(i);
    return std::nullopt;
}

// Two characters and a 36-character UUID, all of them accepted by valid_id().
std::string new_entry_id() { return "m-" + new_uuid_v4(); }

// The same text gives the same id on each read, so an unmarked bullet can be addressed without
// being rewritten; editing its text changes the id.
std::string legacy_id(std::string_view content) { return "legacy-" + hash::sha256_hex(content); }

// Flooring to milliseconds makes the seconds print with three decimals, so 30.5 s appears as
// "30.500".
std::string format_timestamp(Instant at) {
    return date::format("%FT%TZ", date::floor<std::chrono::milliseconds>(at));
}

std::optional<Instant> parse_timestamp(std::string_view text) {
    const auto ms = capabilities::session::parse_rfc3339_millis(text);
    if (!ms) return std::nullopt;
    return Instant(std::chrono::milliseconds(*ms));
}

// The expiry instant itself already counts as expired. A missing or unreadable expiry does not
// expire the entry.
bool is_expired(const MemoryEntry& entry, Instant now) {
    if (!entry.expires_at) return false;
    const auto at = parse_timestamp(*entry.expires_at);
    return at && *at <= now;
}

bool is_active(const MemoryEntry& entry, Instant now) {
    return entry.status == MemoryStatus::Active && !is_expired(entry, now);
}

Result<std::string> checked_content(std::string_view content) {
    const std::string_view trimmed = text::trim(content);
    // The marker is refused because parse_entry_line() cuts at its first occurrence and would take
    // the rest of the content for metadata.
    if (trimmed.empty() || trimmed.find_first_of("\r\n") != std::string_view::npos ||
        trimmed.find(kMarker) != std::string_view::npos)
        return entry_detail::invalid(
            "memory content must be one non-empty line without the reserved metadata marker");
    return std::string(trimmed);
}

// Three outcomes: an entry, an empty optional for a line that is no entry, and an error for a
// marked line that is malformed.
Result<std::optional<MemoryEntry>> parse_entry_line(std::string_view line) {
    using namespace entry_detail;
    const std::string_view trimmed = text::trim(line);
    const std::size_t marker = trimmed.find(kMarker);
    if (marker == std::string_view::npos) {
        // Trimming has already turned a bare "- " into "-", so an empty bullet is not an entry.
        if (!trimmed.starts_with("- ")) return std::optional<MemoryEntry>();
        MemoryEntry legacy;
        legacy.content = std::string(text::trim(trimmed.substr(2)));
        legacy.id = legacy_id(legacy.content);
        return std::optional<MemoryEntry>(std::move(legacy));
    }
    std::string_view before = text::trim_end(trimmed.substr(0, marker));
    // The quoted form is what rendering writes for entries that are not active. It is only
    // stripped here; the status comes from the metadata.
    if (before.starts_with("> - ")) before.remove_prefix(4);
    else if (before.starts_with("- ")) before.remove_prefix(2);
    else return invalid("memory metadata must be attached to a bullet entry");
    std::string_view after = trimmed.substr(marker + kMarker.size());
    // The length test matters when prefix and end would overlap in a short text: without it the
    // subtraction below could wrap around.
    if (!after.starts_with(kVersionPrefix) || !after.ends_with(kCommentEnd) ||
        after.size() < kVersionPrefix.size() + kCommentEnd.size())
        return invalid("unsupported or malformed memory metadata version; use a compatible build");
    after = after.substr(kVersionPrefix.size(), after.size() - kVersionPrefix.size() - kCommentEnd.size());
    MemoryEntry entry = QV_TRY(read_metadata(after));
    if (!valid_id(entry.id)) return invalid("invalid memory entry ID");
    // Parsed just to validate; the entry keeps the text as written.
    for (const auto* stamp : {&entry.created_at, &entry.updated_at, &entry.expires_at})
        if (*stamp && !parse_timestamp(**stamp)) return invalid("invalid memory timestamp");
    if (entry.topic) entry.topic = QV_TRY(checked_label(*entry.topic, kMaxTopicChars));
    if (entry.source) entry.source = QV_TRY(checked_label(*entry.source, kMaxSourceChars));
    // Content is checked last, after the bullet prefix and trailing blanks are gone.
    entry.content = QV_TRY(checked_content(before));
    return std::optional<MemoryEntry>(std::move(entry));
}

// The result has no line terminator, which the caller has to supply.
Result<std::string> render_entry_line(const MemoryEntry& entry) {
    const std::string content = QV_TRY(checked_content(entry.content));
    std::string line = entry.status == MemoryStatus::Active ? "- " : "> - ";
    line += content;
    line += ' ';
    line += kMarker;
    line += kVersionPrefix;
    line += entry_detail::escaped_json(entry);
    line += kCommentEnd;
    // Measured in bytes over the whole line, with prefix, marker and escaped metadata included.
    if (line.size() > kMaxLineBytes)
        return entry_detail::invalid(
            "memory entry exceeds the 64 KiB line limit; store long knowledge in a linked file");
    return line;
}

Result<void> apply_patch(MemoryEntry& entry, const MemoryPatch& patch, Instant now) {
    using namespace entry_detail;
    // Changes go to a copy, so a patch that fails halfway leaves the caller's entry as it was.
    MemoryEntry next = entry;
    if (patch.content) next.content = QV_TRY(checked_content(*patch.content));
    // A blank topic or source in the patch clears the field; an absent one leaves it alone.
    if (patch.topic) next.topic = QV_TRY(checked_label(*patch.topic, kMaxTopicChars));
    if (patch.source) next.source = QV_TRY(checked_label(*patch.source, kMaxSourceChars));
    // Three cases: clear the expiry, replace it with a valid timestamp, or, for any other
    // alternative, keep it.
    if (std::holds_alternative<ClearExpiry>(patch.expires_at)) {
        next.expires_at.reset();
    } else if (const auto* at = std::get_if<std::string>(&patch.expires_at)) {
        if (!parse_timestamp(*at)) return invalid("invalid memory expiry timestamp");
        next.expires_at = *at;
    }
    if (patch.pinned) next.pinned = *patch.pinned;
    if (patch.status) next.status = *patch.status;
    // A patch that changes nothing leaves updated_at alone.
    if (next != entry) {
        // The stamp does not run backwards: if the entry says 12:00:05 and the clock 12:00:00,
        // 12:00:05 is kept.
        Instant stamp = now;
        if (entry.updated_at)
            if (auto previous = parse_timestamp(*entry.updated_at); previous && *previous > stamp) stamp = *previous;
        next.updated_at = format_timestamp(stamp);
    }
    entry = std::move(next);
    return ok();
}

// Unlike the metadata record, this includes the content and leaves angle brackets unescaped.
nlohmann::ordered_json entry_json(const MemoryEntry& entry) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["content"] = entry.content;
    out["id"] = entry.id;
    if (entry.created_at) out["created_at"] = *entry.created_at;
    if (entry.updated_at) out["updated_at"] = *entry.updated_at;
    if (entry.expires_at) out["expires_at"] = *entry.expires_at;
    if (entry.topic) out["topic"] = *entry.topic;
    if (entry.source) out["source"] = *entry.source;
    out["status"] = std::string(status_name(entry.status));
    out["pinned"] = entry.pinned;
    return out;
}

Result<MemoryStatus> read_status(const nlohmann::ordered_json& value) {
    using namespace entry_detail;
    const nlohmann::ordered_json* name = &value;
    // Besides the plain string "active", the one-key form {"active": null} is accepted; a value
    // other than null under the key is an error.
    if (value.is_object() && value.size() == 1) {
        const auto& content = value.begin().value();
        if (!content.is_null())
            return capabilities::tools::tool_args::invalid_type(content, "unit variant");
        name = nullptr;
        const std::string key = value.begin().key();
        if (auto status = status_from_name(key)) return *status;
        return invalid("unknown variant `" + key + "`, expected " + toml::one_of(std::span(kStatusNames)));
    }
    // An object with no keys or several ends up here and is refused like a number or an array.
    if (!name->is_string()) return capabilities::tools::tool_args::invalid_type(value, "enum MemoryStatus");
    const std::string text = name->get<std::string>();
    if (auto status = status_from_name(text)) return *status;
    return invalid("unknown variant `" + text + "`, expected " + toml::one_of(std::span(kStatusNames)));
}

}  // namespace quorvel::capabilities::memory
