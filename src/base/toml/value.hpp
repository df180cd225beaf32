// Typed, ordered TOML values: what a parsed document holds and what edits and the writer take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::toml {

// A byte range [begin, end) in the source text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
};

enum class Kind : std::uint8_t { string, integer, floating, boolean, datetime, array, table };

std::string_view kind_name(Kind kind);

// How a table came to be. Only `header` and `implicit` are standard tables.
enum class TableForm : std::uint8_t { root, header, implicit, dotted, inline_table };
enum class ArrayForm : std::uint8_t { inline_array, of_tables };
enum class DateTimeForm : std::uint8_t { offset_datetime, local_datetime, local_date, local_time };

struct DateTime {
    DateTimeForm form = DateTimeForm::offset_datetime;
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;  // offset date-times only
    bool has_date() const { return form != DateTimeForm::local_time; }
    bool has_time() const { return form != DateTimeForm::local_date; }
};

// Parses one TOML date-time literal (all of it); nullopt when it is not one.
std::optional<DateTime> parse_datetime(std::string_view text);
// RFC 3339 text of a date-time, seconds always written.
std::string format_datetime(const DateTime& dt);

struct Entry;

namespace detail {
class Parser;
}

struct Value {
    Kind kind = Kind::table;
    std::uint8_t form = 0;  // TableForm, ArrayForm or DateTimeForm by kind
    Span span;              // the value's text; a table made by a header: the `[...]`; by dotted keys: the key
    // String: decoded content. Integer, float, date-time: the text as written.
    std::string text;
    __int128 integer = 0;
    double floating = 0;
    bool boolean = false;
    DateTime datetime;
    std::vector<Value> items;     // array elements

    // Layout kept for edits (parsed documents only).
    // Header line incl. its line break and the comment lines directly above it (header tables and
    // array-of-tables elements); for the root, `body_end` is where the first header's lines start.
    Span header;
    std::size_t body_end = 0;   // where the next header's lines start, or the end of the text

    Value();
    Value(const Value& other);
    Value(Value&&) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&&) noexcept;
    ~Value();

    static Value make_string(std::string s);
    static Value make_integer(std::int64_t i);
    static Value make_float(double d);
    static Value make_boolean(bool b);
    static Value make_datetime(const DateTime& dt);
    static Value make_array(std::vector<Value> items = {});
    static Value make_table(TableForm form = TableForm::header);
    static Value make_inline_table() { return make_table(TableForm::inline_table); }
    static Value make_array_of_tables(std::vector<Value> tables = {});

    bool is_string() const { return kind == Kind::string; }
    bool is_table() const { return kind == Kind::table; }
    bool is_array() const { return kind == Kind::array; }
    TableForm table_form() const { return static_cast<TableForm>(form); }
    ArrayForm array_form() const { return static_cast<ArrayForm>(form); }
    // A table written under a header or made implicitly by one.
    bool is_standard_table() const;
    bool is_array_of_tables() const { return kind == Kind::array && array_form() == ArrayForm::of_tables; }

    // Table entries in insertion order. They change only through insert, set and erase, which keep
    // the hashed lookup index in step.
    const std::vector<Entry>& entries() const { return entries_; }

    // Table entries; lookups are hashed once a table grows past a few keys.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    const Entry* find_entry(std::string_view key) const;
    std::size_t entry_index(std::string_view key) const;  // entries.size() when absent
    // Appends an entry (the key must not be there yet) and returns its value.
    Value& insert(std::string key, Value value);
    // Sets or appends; keeps the position of an existing key.
    Value& set(std::string key, Value value);
    bool erase(std::string_view key);

    std::optional<std::int64_t> as_int64() const;

private:
    // The reader of TOML text records where each entry stood in it.
    friend class detail::Parser;
    struct Index;
    std::vector<Entry> entries_;
    std::unique_ptr<Index> index_;  // kept in step with `entries_` by insert/erase
    void reindex();
};

struct Entry {
    std::string key;    // decoded key text
    Span key_span;      // this key's own part of the key as written
    Value value;
    Span stmt;          // for a statement-level key: its comment lines above, the line and its break
    std::size_t path_begin = 0;  // where the whole (dotted) key that made this entry starts
};

}  // namespace quorvel::toml
