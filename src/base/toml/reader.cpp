// Strict typed reading: scalars, integers by target range, enumerations and records.
#include "base/toml/reader.hpp"

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorvel::toml {

namespace {

// Turns parsed TOML values into typed results, or into a ReadError that says what was found and
// what was expected. The scalar readers test the value's kind and build their failures through
// invalid_type and read_failure. A record is read by RecordReader::read, which sends table entries
// through take and array elements straight to the slots, then lets finish deal with the fields
// left over; a vector of flags parallel to slots_ links these steps. Errors gain detail on the way
// out: the innermost span stays, and each enclosing key is put in front of the path.
constexpr __int128 kI64Min = std::numeric_limits<std::int64_t>::min();
// Both limits are widened to 128 bits so that a signed value can be compared with the unsigned
// maximum without conversion.
constexpr __int128 kU64Max = std::numeric_limits<std::uint64_t>::max();

std::string int128_text(__int128 v) {
    // Converting to unsigned before negating keeps the smallest 128-bit value from overflowing; -5
    // wraps to 2^128 - 5, and negating that gives 5.
    unsigned __int128 mag = v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string digits;
    // The body runs once even for zero, which therefore prints as "0" rather than as an empty
    // string.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
        mag /= 10;
    } while (mag);
    return v < 0 ? "-" + digits : digits;
}

// A float as the invalid-type error shows it: plain decimal notation, always with a fraction.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Fixed notation without a precision gives the shortest digits that read back to the same
    // double. The longest results, for the tiniest values, stay under 400 characters, so the
    // conversion cannot run out of room.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    // A whole number comes out without a point: 1.0 is written as "1" and becomes "1.0" here,
    // which tells it from an integer in the message.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// The accepted span is the union of both 64-bit types, from -2^63 to 2^64 - 1.
bool beyond_64_bits(__int128 v) { return v < kI64Min || v > kU64Max; }

}  // namespace

void attach_span(ReadError& error, const Value& value) {
    // A span of 0 to 0 counts as not set. An error that already has a span keeps it, so the
    // innermost value stays the one reported.
    if (!error.span && !(value.span.begin == 0 && value.span.end == 0)) error.span = value.span;
}

// Leaves the key path and source empty: within adds the keys as the error passes outward, and
// read_text adds the source.
ReadError read_failure(std::string message, const Value* value) {
    ReadError e;
    e.message = std::move(message);
    if (value) attach_span(e, *value);
    return e;
}

namespace {

// A string value as messages show it: quoted and escaped, its first 200 characters only.
std::string describe_quoted(std::string_view text) {
    // Cutting before quoting makes the limit count characters of the value, not of its escapes;
    // the dots then land outside the quotes.
    std::string_view head = utf8::truncate_scalars(text, 200);
    return debug_quoted(head) + (head.size() < text.size() ? "..." : "");
}

}  // namespace

std::string describe(const Value& v, const ReadContext& ctx) {
    switch (v.kind) {
        case Kind::string: return ctx.secret ? "string" : "string " + describe_quoted(v.text);
        case Kind::integer: {
            if (ctx.secret) return "integer";
            std::string text = "integer `" + int128_text(v.integer) + "`";
            // The suffix marks numbers outside both 64-bit types: 2^64 is shown as "integer
            // `18446744073709551616` as u128".
            if (beyond_64_bits(v.integer)) text += v.integer < 0 ? " as i128" : " as u128";
            return text;
        }
        case Kind::floating: return ctx.secret ? "floating point" : "floating point `" + float_text(v.floating) + "`";
        case Kind::boolean:
            return ctx.secret ? "boolean" : std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Kind::datetime:
            // The strict reading sees a date-time as a table; the lenient one as its text.
            if (ctx.mode == Mode::strict) return "map";
            return ctx.secret ? "string" : "string " + describe_quoted(v.text);
        case Kind::array: return "sequence";
        case Kind::table: return "map";
    }
    return "value";
}

ReadError invalid_type(const Value& found, std::string_view expected, const ReadContext& ctx) {
    return read_failure("invalid type: " + describe(found, ctx) + ", expected " + std::string(expected), &found);
}

// The list must not be empty, or the text would end after "one of "; both callers here test for
// that first.
std::string one_of(std::span<const std::string_view> names) {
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

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names) {
    // The key comes from the document, so it is escaped and shortened; the expected names come
    // from the caller and are shown whole.
    std::string out = "unknown field `" + text_in_message(key) + "`, ";
    if (names.empty()) return out + "there are no fields";
    return out + "expected " + one_of(names);
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
    return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

ReadResult<bool> read_bool(const Value& value, const ReadContext& ctx) {
    if (value.kind != Kind::boolean) return invalid_type(value, "a boolean", ctx);
    return value.boolean;
}

ReadResult<std::string> read_string(const Value& value, const ReadContext& ctx) {
    if (value.kind == Kind::string) return value.text;
    if (value.kind == Kind::datetime && ctx.mode == Mode::lenient) return value.text;
    return invalid_type(value, "a string", ctx);
}

ReadResult<double> read_float(const Value& value, const ReadContext& ctx) {
    if (value.kind == Kind::floating) return value.floating;
    // Integers are accepted as floats, so 5 reads as 5.0. Above 2^53 the conversion may round to a
    // neighbouring value.
    if (value.kind == Kind::integer) return static_cast<double>(value.integer);
    return invalid_type(value, "f64", ctx);
}

ReadResult<__int128> read_wide_integer(const Value& value, std::string_view type, __int128 min, __int128 max,
                                       bool non_zero, const ReadContext& ctx) {
    std::string expected = non_zero ? "a nonzero " + std::string(type) : std::string(type);
    // A number outside 64 bits is reported as a wrong type, while one that merely misses the
    // target range is an invalid value: for u8, 300 gives "invalid value: integer `300`, expected
    // u8".
    if (value.kind != Kind::integer || beyond_64_bits(value.integer)) return invalid_type(value, expected, ctx);
    __int128 v = value.integer;
    if (v < min || v > max || (non_zero && v == 0)) {
        std::string what = ctx.secret ? "integer" : "integer `" + int128_text(v) + "`";
        return read_failure("invalid value: " + what + ", expected " + expected, &value);
    }
    return v;
}

// The pointers refer to entries inside the table, so they hold only while it lives and its entries
// stay unchanged.
std::vector<const Entry*> sorted_entries(const Value& table) {
    std::vector<const Entry*> out;
    out.reserve(table.entries().size());
    for (const Entry& e : table.entries()) out.push_back(&e);
    // Uppercase ASCII sorts before lowercase, so "Z" precedes "a"; equal keys keep their order in
    // the table.
    std::stable_sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
    return out;
}

std::vector<const Entry*> entries_in(const Value& table, KeyOrder order) {
    if (order == KeyOrder::sorted) return sorted_entries(table);
    std::vector<const Entry*> out;
    out.reserve(table.entries().size());
    for (const Entry& e : table.entries()) out.push_back(&e);
    return out;
}

ReadResult<Variant> read_variant(const Value& value, std::span<const std::string_view> names,
                                 const std::vector<bool>& unit, const ReadContext& ctx) {
    // Matching is exact and the first match wins. The content pointer starts as null, and only the
    // table form below fills it in.
    auto lookup = [&](std::string_view name, const Value& at) -> ReadResult<Variant> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return Variant{i, nullptr};
        std::string shown = ctx.secret ? std::string("value") : "`" + std::string(name) + "`";
        std::string expected = names.empty() ? "there are no variants" : "expected " + one_of(names);
        return read_failure("unknown variant " + shown + ", " + expected, &at);
    };
    if (value.kind == Kind::string) return lookup(value.text, value);
    if (ctx.mode == Mode::lenient) {
        if (value.kind == Kind::datetime)
            return read_failure("invalid type: datetime `" + value.text + "`, expected string only", &value);
        return invalid_type(value, "string only", ctx);
    }
    // Only the strict table form is left here. A strict date-time fails too, although describe
    // names it "map" and RecordReader takes it as a table.
    if (value.kind != Kind::table) return read_failure("wanted string or table", &value);
    if (value.entries().empty()) return read_failure("wanted exactly 1 element, found 0 elements", &value);
    if (value.entries().size() > 1) return read_failure("wanted exactly 1 element, more than 1 element", &value);
    const Entry& e = value.entries().front();
    auto v = lookup(e.key, value);
    if (!v) return v;
    // Points into the value being read, so the result must not outlive that value.
    v->content = &e.value;
    // An index past the end of a non-empty list counts as a variant with content, and its content
    // is then left for the caller to check.
    bool is_unit = unit.empty() || (v->index < unit.size() && unit[v->index]);
    if (is_unit) {
        bool empty = (e.value.kind == Kind::table && e.value.entries().empty()) ||
                     (e.value.kind == Kind::array && e.value.items.empty());
        if (!empty) return read_failure("expected empty table or empty array", &e.value);
    }
    return v;
}

// Declaration order matters: it is the position used for arrays. The slot stores the key as a
// view, so the key's characters must outlive the reader.
RecordReader& RecordReader::field(std::string_view key, Field read, std::function<void()> absent) {
    slots_.push_back(Slot{key, std::move(read), std::move(absent), false});
    return *this;
}

RecordReader& RecordReader::required_in_array() {
    // Applies to the field declared last, so it has to follow that field's call directly; with no
    // field declared it does nothing.
    if (!slots_.empty()) slots_.back().array_required = true;
    return *this;
}

ReadResult<void> RecordReader::take(std::vector<bool>& filled, std::string_view key, const Value& value) const {
    std::size_t i = 0;
    while (i < slots_.size() && slots_[i].key != key) ++i;
    if (i == slots_.size()) {
        if (!rules_.refuse_unknown) return {};
        std::vector<std::string_view> names;
        for (const Slot& s : slots_) names.push_back(s.key);
        return read_failure(unknown_field_message(key, names));
    }
    // The first occurrence has already run its callback by now; a repeat is refused rather than
    // allowed to overwrite it.
    if (filled[i]) return read_failure("duplicate field `" + std::string(key) + "`");
    if (auto r = slots_[i].read(value); !r) {
        ReadError err = std::move(r).error();
        // Keys are added from the inside out: a failure under "b" inside "a" collects "b" first,
        // then "a", giving the path a.b.
        err.within(std::string(key), value.span);
        return err;
    }
    filled[i] = true;
    return {};
}

ReadResult<void> RecordReader::finish(std::vector<bool>& filled, std::optional<std::size_t> found) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (filled[i]) continue;
        const Slot& s = slots_[i];
        // A count is passed for arrays only. There, a slot marked array_required fails even when
        // it has an absent callback.
        if (found && (!s.absent || s.array_required)) {
            // With three fields, one element given and only the third required, the message says
            // length 2, the index of that slot, or length 1 when elements are counted.
            std::size_t shown = rules_.length_counts_elements ? *found : i;
            return read_failure("invalid length " + std::to_string(shown) + ", expected " +
                                struct_with_elements(name_, slots_.size()));
        }
        if (!s.absent) return read_failure("missing field `" + std::string(s.key) + "`");
        // Runs in declaration order, so defaults of earlier fields may already be applied when a
        // later required field fails.
        s.absent();
    }
    return {};
}

ReadResult<void> RecordReader::read(const Value& value) const {
    // Fresh flags for each call keep the reader itself unchanged, so it can read several values in
    // turn.
    std::vector<bool> filled(slots_.size(), false);
    switch (value.kind) {
        case Kind::table:
            // Callbacks run in the order of the entries, not of the declarations.
            for (const Entry* e : entries_in(value, rules_.order))
                if (auto r = take(filled, e->key, e->value); !r) return r;
            return finish(filled, std::nullopt);
        case Kind::array: {
            if (rules_.refuse_long_arrays && value.items.size() > slots_.size())
                return read_failure("invalid length " + std::to_string(value.items.size()) +
                                        ", expected fewer elements in array",
                                    &value);
            std::size_t n = std::min(value.items.size(), slots_.size());
            for (std::size_t i = 0; i < n; ++i) {
                // Elements bypass take, so a failure gets a span but no field name in its path.
                if (auto r = slots_[i].read(value.items[i]); !r) {
                    attach_span(r.error(), value.items[i]);
                    return r;
                }
                filled[i] = true;
            }
            return finish(filled, value.items.size());
        }
        case Kind::datetime:
            if (ctx_.mode == Mode::strict) {
                // Seen as a table holding the date-time's text under a key no record has.
                Value text = Value::make_string(value.text);
                text.span = value.span;
                // With unknown keys allowed, the entry is ignored and finish decides: the read
                // succeeds if each field has an absent callback. The temporary value ends with
                // this block, so nothing may keep a pointer to it.
                if (auto r = take(filled, kDatetimeKey, text); !r) return r;
                return finish(filled, std::nullopt);
            }
            return invalid_type(value, "struct " + name_, ctx_);
        default:
            return invalid_type(value, "struct " + name_, ctx_);
    }
}

}  // namespace quorvel::toml
