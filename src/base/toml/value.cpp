// Value construction, hashed table lookups and date-time text.
#include "base/toml/value.hpp"

#include <charconv>
#include <cstdio>

namespace quorvel::toml {

namespace {
// Builds typed values, keeps table entries in insertion order with quick key lookup, and converts
// date-times to and from text. A table's entries sit in one vector: below this many a lookup scans
// them, and from this size on a hash map from key to position answers. The map holds views into
// the entries' own keys, so copying a table, erasing from it or growing it into new storage means
// building the map again. Date-time text goes through `parse_datetime`, which hands the clock part
// to `parse_time`; `format_datetime` turns the fields back into text.
constexpr std::size_t kIndexFrom = 8;
}

// The lookup map of one table. `data` is the address of the entry storage the map was built for; a
// lookup uses the map only while that address still matches, since the views in `map` point into
// that storage.
struct Value::Index {
    const Entry* data = nullptr;
    std::unordered_map<std::string_view, std::uint32_t> map;
};

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::string: return "string";
        case Kind::integer: return "integer";
        case Kind::floating: return "float";
        case Kind::boolean: return "boolean";
        case Kind::datetime: return "datetime";
        case Kind::array: return "array";
        case Kind::table: return "table";
    }
    return "value";
}

// The index is not copied, because its views point at the other value's keys; `reindex` builds a
// new one over the copied entries.
Value::Value(const Value& other)
    : kind(other.kind), form(other.form), span(other.span), text(other.text), integer(other.integer),
      floating(other.floating), boolean(other.boolean), datetime(other.datetime), items(other.items),
      header(other.header), body_end(other.body_end), entries_(other.entries_) {
    reindex();
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // The full copy is made before anything here is released, so a table can be assigned one
        // of its own nested values, which would otherwise be destroyed along with the old entries.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Defaulted here and not in the header because these need `Index` and `Entry` as complete types. A
// move hands over the vector's storage, so the address kept in the index still matches.
Value::Value() = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::make_string(std::string s) {
    Value v;
    v.kind = Kind::string;
    v.text = std::move(s);
    return v;
}
Value Value::make_integer(std::int64_t i) {
    Value v;
    v.kind = Kind::integer;
    v.integer = i;
    v.text = std::to_string(i);
    return v;
}
// `text` stays empty, so the writer finds no source text to keep and formats the number itself.
Value Value::make_float(double d) {
    Value v;
    v.kind = Kind::floating;
    v.floating = d;
    return v;
}
Value Value::make_boolean(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return v;
}
Value Value::make_datetime(const DateTime& dt) {
    Value v;
    v.kind = Kind::datetime;
    v.form = static_cast<std::uint8_t>(dt.form);
    v.datetime = dt;
    v.text = format_datetime(dt);
    return v;
}
Value Value::make_array(std::vector<Value> items) {
    Value v;
    v.kind = Kind::array;
    v.form = static_cast<std::uint8_t>(ArrayForm::inline_array);
    v.items = std::move(items);
    return v;
}
Value Value::make_table(TableForm form) {
    Value v;
    v.kind = Kind::table;
    v.form = static_cast<std::uint8_t>(form);
    return v;
}
Value Value::make_array_of_tables(std::vector<Value> tables) {
    Value v = make_array(std::move(tables));
    v.form = static_cast<std::uint8_t>(ArrayForm::of_tables);
    return v;
}

// The root counts as standard along with header and implicit tables; dotted and inline tables do
// not.
bool Value::is_standard_table() const {
    return kind == Kind::table &&
           (table_form() == TableForm::header || table_form() == TableForm::implicit ||
            table_form() == TableForm::root);
}

void Value::reindex() {
    if (entries_.size() < kIndexFrom) {
        index_.reset();
        return;
    }
    if (!index_) index_ = std::make_unique<Index>();
    // Old views must go before new keys are entered, as they may point at strings that have moved
    // or been freed. `emplace` keeps the first of equal keys, the same one the linear scan finds.
    index_->map.clear();
    index_->map.reserve(entries_.size() * 2);
    for (std::uint32_t i = 0; i < entries_.size(); ++i) index_->map.emplace(entries_[i].key, i);
    index_->data = entries_.data();
}

std::size_t Value::entry_index(std::string_view key) const {
    if (index_ && index_->data == entries_.data()) {
        auto it = index_->map.find(key);
        return it == index_->map.end() ? entries_.size() : it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].key == key) return i;
    return entries_.size();
}

const Entry* Value::find_entry(std::string_view key) const {
    std::size_t i = entry_index(key);
    return i < entries_.size() ? &entries_[i] : nullptr;
}

const Value* Value::find(std::string_view key) const {
    const Entry* e = find_entry(key);
    return e ? &e->value : nullptr;
}

Value* Value::find(std::string_view key) {
    std::size_t i = entry_index(key);
    return i < entries_.size() ? &entries_[i].value : nullptr;
}

Value& Value::insert(std::string key, Value value) {
    const Entry* before = entries_.data();
    entries_.push_back(Entry{std::move(key), {}, std::move(value), {}, 0});
    if (entries_.size() >= kIndexFrom) {
        // Growth that moved the storage leaves the old views dangling, so the whole index is
        // rebuilt; the same happens on reaching the eighth entry, when there is no index yet.
        // Otherwise adding the one new key is enough.
        if (!index_ || entries_.data() != before || index_->data != before) {
            reindex();
        } else {
            index_->map.emplace(entries_.back().key, static_cast<std::uint32_t>(entries_.size() - 1));
        }
    }
    return entries_.back().value;
}

Value& Value::set(std::string key, Value value) {
    std::size_t i = entry_index(key);
    if (i < entries_.size()) {
        // Only the value is replaced: the entry's position, key and recorded spans stay as they
        // were.
        entries_[i].value = std::move(value);
        return entries_[i].value;
    }
    return insert(std::move(key), std::move(value));
}

bool Value::erase(std::string_view key) {
    std::size_t i = entry_index(key);
    if (i == entries_.size()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    // Entries behind the erased one have moved down by one, so the stored positions are wrong
    // until this runs.
    reindex();
    return true;
}

std::optional<std::int64_t> Value::as_int64() const {
    if (kind != Kind::integer) return std::nullopt;
    // Compared in 128 bits before narrowing: 9223372036854775808, one past the largest 64-bit
    // value, gives nullopt instead of wrapping.
    if (integer < INT64_MIN || integer > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(integer);
}

namespace {

// Reads exactly `n` decimal digits from `at`. Text that ends too early is a plain false, and `out`
// changes only on success.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12 because it indexes the array; `parse_datetime` tests the month before
// calling.
int days_in(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Parses HH:MM[:SS[.frac]] at `at`; returns the end or npos.
std::size_t parse_time(std::string_view s, std::size_t at, DateTime& dt) {
    if (!digits(s, at, 2, dt.hour) || at + 2 >= s.size() || s[at + 2] != ':' || !digits(s, at + 3, 2, dt.minute))
        return std::string_view::npos;
    std::size_t p = at + 5;
    dt.second = 0;
    dt.nanosecond = 0;
    if (p < s.size() && s[p] == ':') {
        if (!digits(s, p + 1, 2, dt.second)) return std::string_view::npos;
        p += 3;
        if (p < s.size() && s[p] == '.') {
            ++p;
            std::size_t start = p;
            std::uint32_t ns = 0;
            int used = 0;
            while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
                // Digits past the ninth are consumed but dropped, without rounding. Shorter
                // fractions are scaled up below: ".5" gives 5 with one digit used, and eight more
                // steps make it 500000000.
                if (used < 9) {
                    ns = ns * 10 + static_cast<std::uint32_t>(s[p] - '0');
                    ++used;
                }
                ++p;
            }
            if (p == start) return std::string_view::npos;
            while (used < 9) {
                ns *= 10;
                ++used;
            }
            dt.nanosecond = ns;
        }
    }
    // Second 60 is let through, as a leap second is written that way.
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 60) return std::string_view::npos;
    return p;
}

}  // namespace

std::optional<DateTime> parse_datetime(std::string_view s) {
    DateTime dt;
    // A colon at index 2 marks a time without a date, since a date has a year digit there.
    if (s.size() >= 5 && s[2] == ':') {
        std::size_t end = parse_time(s, 0, dt);
        // This also catches a failed parse, as npos never equals the size.
        if (end != s.size()) return std::nullopt;
        dt.form = DateTimeForm::local_time;
        return dt;
    }
    if (s.size() < 10 || !digits(s, 0, 4, dt.year) || s[4] != '-' || !digits(s, 5, 2, dt.month) || s[7] != '-' ||
        !digits(s, 8, 2, dt.day))
        return std::nullopt;
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in(dt.year, dt.month)) return std::nullopt;
    if (s.size() == 10) {
        dt.form = DateTimeForm::local_date;
        return dt;
    }
    char sep = s[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    std::size_t p = parse_time(s, 11, dt);
    if (p == std::string_view::npos) return std::nullopt;
    if (p == s.size()) {
        dt.form = DateTimeForm::local_datetime;
        return dt;
    }
    dt.form = DateTimeForm::offset_datetime;
    if ((s[p] == 'Z' || s[p] == 'z') && p + 1 == s.size()) {
        dt.offset_minutes = 0;
        return dt;
    }
    if (s[p] != '+' && s[p] != '-') return std::nullopt;
    int oh = 0, om = 0;
    // The offset must fill exactly the last six characters, which also keeps the indexes used here
    // in range. "-05:30" becomes -(5 * 60 + 30) = -330.
    if (p + 6 != s.size() || !digits(s, p + 1, 2, oh) || s[p + 3] != ':' || !digits(s, p + 4, 2, om))
        return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    dt.offset_minutes = (s[p] == '-' ? -1 : 1) * (oh * 60 + om);
    return dt;
}

std::string format_datetime(const DateTime& dt) {
    char buf[64];
    std::string out;
    if (dt.has_date()) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", dt.year, dt.month, dt.day);
        out += buf;
    }
    if (dt.has_time()) {
        if (dt.has_date()) out += 'T';
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", dt.hour, dt.minute, dt.second);
        out += buf;
        // Skipped for zero, where the trimming would leave a bare dot. 500000000 is printed as
        // ".500000000" and cut to ".5".
        if (dt.nanosecond) {
            std::snprintf(buf, sizeof buf, ".%09u", dt.nanosecond);
            std::string frac(buf);
            while (frac.back() == '0') frac.pop_back();
            out += frac;
        }
    }
    if (dt.form == DateTimeForm::offset_datetime) {
        if (dt.offset_minutes == 0) {
            out += 'Z';
        } else {
            // The sign is written apart from the size, since dividing a negative number would put
            // a minus in both parts: -330 gives 330, then "-05:30".
            int m = dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes;
            std::snprintf(buf, sizeof buf, "%c%02d:%02d", dt.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
            out += buf;
        }
    }
    return out;
}

}  // namespace quorvel::toml
