// Field-name recognition, near-miss suggestions and the reporting of skipped configuration keys.
#include "plexus/config_record.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "plexus/context.hpp"

namespace quorvel::plexus::row_config {

namespace {

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '-') c = '_';
    }
    return out;
}

// Edits turning `a` into `b`: insertions, deletions, substitutions and swaps of neighbours.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

}  // namespace

std::optional<std::size_t> field_position(std::span<const std::string_view> names, std::string_view key) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return i;
    return std::nullopt;
}

std::optional<std::string_view> closest_field(std::span<const std::string_view> names, std::string_view key) {
    // Keys longer than this are no typo of any field name.
    if (key.size() > 64) return std::nullopt;
    const std::string wanted = folded(key);
    const std::size_t limit = wanted.size() <= 3 ? 1 : 2;
    std::optional<std::string_view> best;
    std::size_t best_distance = limit + 1;
    bool tied = false;
    for (std::string_view name : names) {
        std::size_t distance = edit_distance(wanted, folded(name));
        if (distance < best_distance) {
            best = name;
            best_distance = distance;
            tied = false;
        } else if (distance == best_distance) {
            tied = true;
        }
    }
    if (!best || tied) return std::nullopt;
    return best;
}

namespace detail {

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
