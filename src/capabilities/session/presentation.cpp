// The presentation sidecar file: reading (object or array forms), checking, pretty writing.
#include "capabilities/session/presentation.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/store_error.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::capabilities::session {

namespace detail_presentation {

using kernel::record::Json;
using kernel::record::ObjectReader;

// Errors of this kind stay inside the file readers: decode_presentation turns their text into a
// corrupt error before it returns.
Error invalid_data(std::string text) { return Error(ErrorKind::invalid_data, std::move(text)); }

// `expected` is a finished phrase that carries its own backticks, so it goes into the message
// unquoted.
Error unknown_name(const std::string& name, std::string_view expected) {
    return invalid_data("unknown variant `" + name + "`, expected " + std::string(expected));
}

// A record given as an array of its values in key order must hold exactly `count` of them.
Result<void> check_length(const Json& array, std::size_t count, std::string_view record) {
    // The array form has no keys, so position alone says which value is which. Checking the length
    // first also keeps the callers' fixed indexes, such as value[2] for an entry, inside the
    // array.
    if (array.size() == count) return ok();
    return invalid_data("invalid length " + std::to_string(array.size()) + ", expected struct " + std::string(record) +
                        " with " + std::to_string(count) + " elements");
}

// Needed only for the array form, where no ObjectReader can look the value up; `key` serves the
// messages alone.
Result<std::uint32_t> read_u32(const Json& value, std::string_view key) {
    const std::uint64_t n = QV_TRY(kernel::record::read_u64(value, key));
    // The range test must come before the narrowing cast: 4294967296 would otherwise turn into 0,
    // and 4294967297 would pass as version 1.
    if (n > 0xffffffffu) return invalid_data("`" + std::string(key) + "`: invalid value: integer `" + std::to_string(n) +
                                             "`, expected u32");
    return static_cast<std::uint32_t>(n);
}

Result<std::string> read_text(const Json& value, std::string_view key) {
    if (!value.is_string()) return kernel::record::invalid_type(key, "a string");
    return value.get<std::string>();
}

// Reads the shape only. A turn_id of 0 is accepted here and refused later by
// validate_presentation, and next to `at_start` a turn_id is not looked at.
Result<DisplayAnchor> read_anchor(const Json& value) {
    ObjectReader r = QV_TRY(ObjectReader::open(value, "DisplayAnchor"));
    const Json* kind = QV_TRY(r.required("kind"));
    if (!kind->is_string()) return kernel::record::invalid_type("kind", "a string");
    // A reference into `value`, not a copy. get_ref needs the JSON value to be a string, so the
    // type test above has to stay in front of it.
    const std::string& name = kind->get_ref<const std::string&>();
    if (name == "at_start") return DisplayAnchor::at_start();
    if (name == "after_turn") return DisplayAnchor::after_turn(QV_TRY(r.u64("turn_id")));
    return unknown_name(name, "`at_start` or `after_turn`");
}

Result<PresentationRole> read_role(const Json& value) {
    std::string name;
    // A role comes either as a plain string, "user", or as an object with that one key and a null
    // value, {"user": null}. Any other shape is a type error, while a well-shaped but unlisted
    // name gets the unknown variant error below.
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = value.begin().key();
    } else {
        return kernel::record::invalid_type("role", "a role name");
    }
    if (name == "user") return PresentationRole::User;
    if (name == "assistant") return PresentationRole::Assistant;
    return unknown_name(name, "`user` or `assistant`");
}

// Accepts {"anchor": ..., "role": ..., "text": ...} or the same values by position, [anchor, role,
// text]. Both branches must fill the same three fields, so a new field needs a place in each, plus
// a new count in the length check.
Result<PresentationEntry> read_entry(const Json& value) {
    PresentationEntry entry;
    if (value.is_array()) {
        QV_TRY(check_length(value, 3, "PresentationEntry"));
        // The added context names the field in errors from inside the anchor, which would
        // otherwise mention only `kind` or `turn_id`.
        entry.anchor = QV_TRY(read_anchor(value[0]).context("`anchor`"));
        entry.role = QV_TRY(read_role(value[1]));
        entry.text = QV_TRY(read_text(value[2], "text"));
        return entry;
    }
    ObjectReader r = QV_TRY(ObjectReader::open(value, "PresentationEntry"));
    entry.anchor = QV_TRY(read_anchor(*QV_TRY(r.required("anchor"))).context("`anchor`"));
    entry.role = QV_TRY(read_role(*QV_TRY(r.required("role"))));
    entry.text = QV_TRY(r.string("text"));
    return entry;
}

Result<PresentationFile> read_file_record(const Json& value) {
    PresentationFile file;
    // Points at the entries list inside whichever form was given, so that one read_list call below
    // serves both. In the object branch it is used after the reader has gone out of scope, so it
    // has to refer to `value` and not to the reader.
    const Json* entries = nullptr;
    if (value.is_array()) {
        QV_TRY(check_length(value, 2, "PresentationFile"));
        file.v = QV_TRY(read_u32(value[0], "v"));
        entries = &value[1];
    } else {
        ObjectReader r = QV_TRY(ObjectReader::open(value, "PresentationFile"));
        file.v = QV_TRY(r.u32("v"));
        entries = QV_TRY(r.required("entries"));
    }
    // Each element goes through read_entry, so one file may mix entries in object form with
    // entries in array form.
    file.entries = QV_TRY(kernel::record::read_list<PresentationEntry>(*entries, "entries", read_entry));
    return file;
}

// Writes turn_id for AfterTurn only, the one kind for which read_anchor asks for it.
Json anchor_json(const DisplayAnchor& anchor) {
    Json j = Json::object();
    if (anchor.kind == DisplayAnchor::Kind::AtStart) {
        j["kind"] = "at_start";
    } else {
        j["kind"] = "after_turn";
        j["turn_id"] = anchor.turn_id;
    }
    return j;
}

}  // namespace detail_presentation

// The version is judged first, since the later checks only make sense for a known layout. A newer
// version gets its own future_schema error, so callers can tell it from damage; with the current
// version at 1, only v 1 gets through.
Result<void> validate_presentation(const PresentationFile& presentation) {
    if (presentation.v > kPresentationVersion) return future_schema("presentation", presentation.v, kPresentationVersion);
    if (presentation.v == 0) return corrupt("presentation", "unsupported historical schema v0");
    // The limit is inclusive: 100000 entries pass and 100001 fail, before any entry is looked at.
    if (presentation.entries.size() > kPresentationEntriesLimit)
        return too_large("presentation entries", kPresentationEntriesLimit, presentation.entries.size());
    for (const PresentationEntry& entry : presentation.entries) {
        // Zero is also the default of turn_id, so an AfterTurn anchor holding it names no turn.
        if (entry.anchor.kind == DisplayAnchor::Kind::AfterTurn && entry.anchor.turn_id == 0)
            return corrupt("presentation anchor", "AfterTurn requires a non-zero turn id");
        // The size counts bytes, not characters, so non-ASCII UTF-8 text reaches the limit with
        // fewer characters.
        if (entry.text.size() > kPresentationTextLimit)
            return too_large("presentation text", kPresentationTextLimit, entry.text.size());
    }
    return ok();
}

// Checks syntax and shape but not version, counts or sizes; callers that need those run
// validate_presentation on the result, as read_presentation_file does.
Result<PresentationFile> decode_presentation(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) return corrupt("presentation", parse_reason_without_text(value.error().to_string()));
    auto file = detail_presentation::read_file_record(*value);
    if (!file) return corrupt("presentation", file.error().to_string());
    return std::move(file).value();
}

// Always writes the object form, whichever form was read. `kind` only labels the too-large error,
// and nothing is validated here, so write_presentation does that first.
Result<std::string> encode_presentation(const PresentationFile& presentation, std::string_view kind) {
    using detail_presentation::Json;
    Json entries = Json::array();
    for (const PresentationEntry& entry : presentation.entries) {
        Json e = Json::object();
        e["anchor"] = detail_presentation::anchor_json(entry.anchor);
        e["role"] = entry.role == PresentationRole::User ? "user" : "assistant";
        e["text"] = entry.text;
        entries.push_back(std::move(e));
    }
    Json file = Json::object();
    file["v"] = presentation.v;
    file["entries"] = std::move(entries);
    std::string bytes = json::dump_pretty(file);
    // Measured on the finished text, with indentation and escapes, because read_presentation_file
    // applies the same limit to the file. Two texts of 8388608 bytes each pass validation, yet
    // together they already make 16777216 bytes, so with the JSON around them they fail here.
    if (bytes.size() > kPresentationLimit) return too_large(std::string(kind), kPresentationLimit, bytes.size());
    return bytes;
}

Result<StoredPresentation> read_presentation_file(const std::filesystem::path& dir, std::string_view id,
                                                  std::uint64_t limit) {
    const std::filesystem::path path = QV_TRY(ui_path(dir, id));
    // A caller can lower the limit but not raise it above 16777216 bytes.
    std::string bytes = QV_TRY(read_file_limited(path, "presentation", std::min(limit, kPresentationLimit)));
    PresentationFile presentation = QV_TRY(decode_presentation(bytes));
    QV_TRY(validate_presentation(presentation));
    // The raw bytes stay beside the parsed form, since encoding it again need not give the same
    // bytes, for instance when the file used arrays.
    return StoredPresentation{std::move(presentation), std::move(bytes)};
}

Result<PresentationFile> load_presentation_upto(const std::filesystem::path& dir, std::string_view id,
                                                std::uint64_t limit) {
    StoredPresentation stored = QV_TRY(read_presentation_file(dir, id, limit));
    return std::move(stored.presentation);
}

Result<PresentationFile> read_presentation(const std::filesystem::path& dir, std::string_view id) {
    return load_presentation_upto(dir, id, kPresentationLimit);
}

Result<std::optional<StoredPresentation>> load_presentation_opt(const std::filesystem::path& dir,
                                                                std::string_view id) {
    auto stored = read_presentation_file(dir, id);
    if (!stored) {
        // Only not_found counts as absence. A corrupt, oversized or too new file is still an
        // error, so a caller cannot mistake it for a session without a sidecar.
        if (stored.error().kind() == ErrorKind::not_found) return std::optional<StoredPresentation>();
        return stored.error();
    }
    return std::optional<StoredPresentation>(std::move(stored).value());
}

Result<void> write_presentation(const std::filesystem::path& dir, std::string_view id,
                                const PresentationFile& presentation) {
    // Validation, encoding and path building all come before atomic_write, so a failure in any of
    // them leaves the existing file untouched.
    QV_TRY(validate_presentation(presentation));
    const std::string bytes = QV_TRY(encode_presentation(presentation, "presentation"));
    const std::filesystem::path path = QV_TRY(ui_path(dir, id));
    return atomic_write(path, bytes);
}

// Compares the version and the entries in order, so the same entries in another order are unequal.
bool presentations_equal(const PresentationFile& a, const PresentationFile& b) { return a == b; }

// A null pointer means no sidecar. Two nulls are unchanged, but null against a file with no
// entries counts as a change.
bool presentation_changed(const PresentationFile* stored, const PresentationFile* supplied) {
    if (stored && supplied) return !presentations_equal(*stored, *supplied);
    return (stored != nullptr) != (supplied != nullptr);
}

// Entries anchored at the start have no turn and stay, even when `turns` is empty.
void retain_presentation_turns(std::vector<PresentationEntry>& entries, const std::set<std::uint64_t>& turns) {
    std::erase_if(entries, [&](const PresentationEntry& e) {
        return e.anchor.kind == DisplayAnchor::Kind::AfterTurn && !turns.count(e.anchor.turn_id);
    });
}

}  // namespace quorvel::capabilities::session
