// Field-name recognition, near-miss suggestions and the reporting of skipped configuration keys.
#include "plexus/config_record.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "plexus/context.hpp"

namespace quorvel::plexus::row_config {


// Finds configuration keys that match no field of a record and turns them into warnings. read_into
// calls note_skipped on a table before its fields are read; an exact name lookup decides which
// keys are unknown, and those are stored in the Walk with their full path and perhaps a suggested
// spelling. The list reaches report_skipped only when the whole read succeeds, while a failed read
// yields a ReadError that reading_message puts into words.
std::optional<std::size_t> field_position(std::span<const std::string_view> names, std::string_view key) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return i;
    return std::nullopt;
}

// Serves the warning text only: a key with a close match is still skipped, and its value is not
// assigned to the suggested field.
std::optional<std::string_view> closest_field(std::span<const std::string_view> names, std::string_view key) {
    return text::closest_name(names, key);
}

namespace detail {

// A list position attaches to the segment before it without a dot. With path {"steps", "[2]"} and
// key "nme" the result is "steps[2].nme"; with an empty path it is the key alone.
std::string Walk::path_to(std::string_view key) const {
    std::string out;
    for (const std::string& segment : path) {
        if (!out.empty() && segment.front() != '[') out += '.';
        out += segment;
    }
    if (!out.empty()) out += '.';
    out += key;
    return out;
}

// Checks this table's own keys only. Nested records are checked when read_into reaches them, by
// which time walk.path has grown to include their position.
void note_skipped(const toml::Value& table, std::span<const std::string_view> names, std::string_view record,
                  Walk& walk) {
    for (const toml::Entry& entry : table.entries()) {
        if (field_position(names, entry.key)) continue;
        SkippedKey skipped{walk.path_to(entry.key), std::string(record), std::nullopt};
        if (auto close = closest_field(names, entry.key)) skipped.suggestion = std::string(*close);
        walk.skipped.push_back(std::move(skipped));
    }
}

toml::ReadResult<void> read_json_field(const toml::Value& value, JsonHandle& out) {
    auto json = toml::read_json(value);
    if (!json) return std::move(json).error();
    out = std::make_shared<const nlohmann::ordered_json>(std::move(json).value());
    return {};
}

toml::ReadResult<void> read_table_field(const toml::Value& value, RowConfig& out) {
    if (!value.is_table()) return toml::invalid_type(value, "a map");
    // Copies the value, so the RowConfig does not depend on the lifetime of the table being read.
    out = RowConfig(std::make_shared<const toml::Value>(value));
    return {};
}

toml::RecordRules row_rules() {
    toml::RecordRules rules;
    rules.order = toml::KeyOrder::table;
    rules.refuse_long_arrays = true;
    rules.length_counts_elements = true;
    return rules;
}

// Returned by reference, so the table must be static; read_record hands it on when a row has no
// table.
const toml::Value& empty_table() {
    static const toml::Value table = toml::Value::make_inline_table();
    return table;
}

}  // namespace detail

std::string reading_message(const toml::ReadError& error) {
    std::string out = error.message;
    if (!error.keys.empty()) {
        out += " in `";
        for (std::size_t i = 0; i < error.keys.size(); ++i) {
            if (i) out += '.';
            out += error.keys[i];
        }
        out += '`';
    }
    return out;
}

std::string skipped_key_warning(std::string_view row, const SkippedKey& key) {
    // Both openings end with a backtick that the text after key.path closes.
    std::string out = row.empty() ? "row tree layer ignores key `"
                                  : "row `" + std::string(row) + "` ignores configuration key `";
    out += key.path + "`, which is not a field of " + key.record;
    if (key.suggestion) out += "; did you mean `" + *key.suggestion + "`?";
    return out;
}

void report_skipped(const Context& ctx, std::span<const SkippedKey> skipped) {
    if (skipped.empty()) return;
    const std::string row = context::fiber_label(ctx.core(), ctx.fiber());
    for (const SkippedKey& key : skipped) {
        QV_WARN("quorvel_plexus", skipped_key_warning(row, key), {"row", row}, {"key", key.path});
    }
}

}  // namespace quorvel::plexus::row_config
