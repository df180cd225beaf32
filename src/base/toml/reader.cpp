// Strict typed reading: scalars, integers by target range, enumerations and records.
#include "base/toml/reader.hpp"

#include <algorithm>

#include "base/toml/writer.hpp"

namespace quorvel::toml {

namespace {

std::string int128_text(__int128 v) {
    unsigned __int128 mag = v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
        mag /= 10;
    } while (mag);
    return v < 0 ? "-" + digits : digits;
}

}  // namespace

ReadError read_failure(std::string message, const Value* value) {
    ReadError e;
    e.message = std::move(message);
    if (value && !(value->span.begin == 0 && value->span.end == 0)) e.span = value->span;
    return e;
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::string: {
            std::string out = "string \"";
            for (char c : v.text) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            return out + "\"";
        }
        case Kind::integer: return "integer `" + int128_text(v.integer) + "`";
        case Kind::floating: return "floating point `" + format_float(v.floating) + "`";
        case Kind::boolean: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Kind::array: return "sequence";
        case Kind::datetime:
        case Kind::table: return "map";
    }
    return "value";
}

ReadError invalid_type(const Value& found, std::string_view expected) {
    return read_failure("invalid type: " + describe(found) + ", expected " + std::string(expected), &found);
}

std::string one_of(const std::vector<std::string_view>& names) {
    auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.size() == 1) return q(names[0]);
    if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += q(names[i]);
    }
    return out;
}

ReadResult<bool> read_bool(const Value& value) {
    if (value.kind != Kind::boolean) return invalid_type(value, "a boolean");
    return value.boolean;
}

ReadResult<std::string> read_string(const Value& value) {
    if (value.kind != Kind::string) return invalid_type(value, "a string");
    return value.text;
}

ReadResult<double> read_float(const Value& value) {
    if (value.kind == Kind::floating) return value.floating;
    if (value.kind == Kind::integer) return static_cast<double>(value.integer);
    return invalid_type(value, "f64");
}

ReadResult<__int128> read_wide_integer(const Value& value, std::string_view type, __int128 min, __int128 max,
                                       bool non_zero) {
    std::string t(type);
    if (value.kind != Kind::integer) return invalid_type(value, non_zero ? "a nonzero " + t : t);
    __int128 v = value.integer;
    const __int128 u64_max = static_cast<__int128>(UINT64_MAX);
    if (v > u64_max || v < static_cast<__int128>(INT64_MIN))
        return read_failure("invalid value: integer `" + int128_text(v) + "` as i128, expected " + t, &value);
    if (v < min || v > max)
        return read_failure("invalid value: integer `" + int128_text(v) + "`, expected " + t, &value);
    if (non_zero && v == 0)
        return read_failure("invalid value: integer `0`, expected a nonzero " + t, &value);
    return v;
}

std::vector<const Entry*> sorted_entries(const Value& table) {
    std::vector<const Entry*> out;
    out.reserve(table.entries.size());
    for (const Entry& e : table.entries) out.push_back(&e);
    std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
    return out;
}

ReadResult<Variant> read_variant(const Value& value, const std::vector<std::string_view>& names,
                                 const std::vector<bool>& unit) {
    auto lookup = [&](std::string_view name, const Value& at) -> ReadResult<Variant> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return Variant{i, nullptr};
        return read_failure("unknown variant `" + std::string(name) + "`, expected " + one_of(names), &at);
    };
    if (value.kind == Kind::string) return lookup(value.text, value);
    if (value.kind != Kind::table) return read_failure("wanted string or table", &value);
    if (value.entries.empty()) return read_failure("wanted exactly 1 element, found 0 elements", &value);
    if (value.entries.size() > 1) return read_failure("wanted exactly 1 element, more than 1 element", &value);
    const Entry& e = value.entries.front();
    auto v = lookup(e.key, value);
    if (!v) return v;
    v->content = &e.value;
    bool is_unit = unit.empty() || (v->index < unit.size() && unit[v->index]);
    if (is_unit) {
        bool empty = (e.value.kind == Kind::table && e.value.entries.empty()) ||
                     (e.value.kind == Kind::array && e.value.items.empty());
        if (!empty) return read_failure("expected an empty table or an empty array", &e.value);
    }
    return v;
}

RecordReader& RecordReader::field(std::string_view key, Field read, std::function<void()> absent) {
    slots_.push_back(Slot{key, std::move(read), std::move(absent), false});
    return *this;
}

RecordReader& RecordReader::required_in_array() {
    if (!slots_.empty()) slots_.back().array_required = true;
    return *this;
}

std::optional<ReadError> RecordReader::finish(std::vector<bool>& filled, std::optional<std::size_t> found) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (filled[i]) continue;
        const Slot& s = slots_[i];
        if (found && (!s.absent || s.array_required))
            return read_failure("invalid length " + std::to_string(i) + ", expected struct " + name_ + " with " +
                                std::to_string(slots_.size()) + " elements");
        if (!s.absent) return read_failure("missing field `" + std::string(s.key) + "`");
        s.absent();
    }
    return std::nullopt;
}

std::optional<ReadError> RecordReader::read(const Value& value) const {
    std::vector<bool> filled(slots_.size(), false);
    std::vector<std::string_view> names;
    for (const Slot& s : slots_) names.push_back(s.key);
    auto unknown = [&](std::string_view key, const Value& at) {
        std::string message = "unknown field `" + std::string(key) + "`, ";
        message += names.empty() ? "there are no fields" : "expected " + one_of(names);
        return read_failure(message, &at);
    };

    switch (value.kind) {
        case Kind::table:
            for (const Entry* e : sorted_entries(value)) {
                std::size_t i = 0;
                while (i < slots_.size() && slots_[i].key != e->key) ++i;
                if (i == slots_.size()) {
                    if (deny_unknown_) {
                        ReadError err = unknown(e->key, e->value);
                        return err;
                    }
                    continue;
                }
                if (filled[i]) return read_failure("duplicate field `" + e->key + "`", &e->value);
                if (auto err = slots_[i].read(e->value)) {
                    err->within(e->key, e->value.span);
                    return err;
                }
                filled[i] = true;
            }
            return finish(filled, std::nullopt);
        case Kind::array: {
            std::size_t n = std::min(value.items.size(), slots_.size());
            for (std::size_t i = 0; i < n; ++i) {
                if (auto err = slots_[i].read(value.items[i])) {
                    if (!err->span) err->span = value.items[i].span;
                    return err;
                }
                filled[i] = true;
            }
            return finish(filled, value.items.size());
        }
        case Kind::datetime:
            if (deny_unknown_) return unknown(kDatetimeKey, value);
            return finish(filled, std::nullopt);
        default:
            return invalid_type(value, "struct " + name_);
    }
}

}  // namespace quorvel::toml
