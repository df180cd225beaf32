// A TOML 1.1.0 document that keeps every byte of its text, with a typed view and in-place edits.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/toml/read_error.hpp"
#include "base/toml/value.hpp"

namespace quorvel::toml {

// One step of a path into a document: a key of a table, or an element of an array of tables.
struct KeyStep {
    KeyStep(std::string k) : key(std::move(k)) {}
    KeyStep(std::string_view k) : key(k) {}
    KeyStep(const char* k) : key(k) {}
    static KeyStep element(std::size_t index) {
        KeyStep step{std::string()};
        step.index = index;
        return step;
    }
    bool is_element() const { return index.has_value(); }
    bool operator==(const KeyStep&) const = default;
    // A key step reads as its key, so that paths of keys pass where key texts are taken.
    operator const std::string&() const { return key; }
    operator std::string_view() const { return key; }

    std::string key;                   // a key step
    std::optional<std::size_t> index;  // an element step: the element's position
};

// A key of an array of tables followed by a key step stands for its last element; an element step
// right after it picks another one.
using KeyPath = std::vector<KeyStep>;

// The keys of a path without its element steps: how table headers name the tables on it.
std::vector<std::string> path_keys(const KeyPath& path);
// The path as messages show it: keys joined by '.', elements as "[i]".
std::string describe_path(const KeyPath& path);

struct ParseOptions {
    // TOML integers are 64-bit signed. Wide integers also take anything that fits 128 bits, for
    // readers whose targets are unsigned 64-bit; beyond 128 bits a number always fails.
    bool wide_integers = false;
    // Bound on the nesting of tables and arrays, however written.
    std::size_t max_depth = 128;
    // Bound on the key parts and values read: a value takes a few hundred bytes in memory, so
    // a large file of tiny values could otherwise take gigabytes.
    std::size_t max_values = 1'000'000;
};

// Parses text into the value tree alone (no document kept).
ReadResult<Value> parse(std::string_view text, const ParseOptions& options = {});

class Document {
public:
    Document() : Document(std::string(), Value::make_table(TableForm::root)) {}

    static ReadResult<Document> parse(std::string text, const ParseOptions& options = {});

    // The text, byte for byte as parsed and edited.
    const std::string& text() const { return text_; }
    const Value& root() const { return root_; }
    // The value at a path of keys (array-of-tables steps go to the last element); null if absent.
    const Value* get(const KeyPath& path) const;

    // Edits. Each leaves every byte outside the edited entry as it was and re-reads the text;
    // when the result would not read back, the document is left unchanged and an error returned.

    // Sets `key` in the table at `table`: an existing key keeps its place and the comments above
    // it and gets the new value (a comment after the old value goes with it); a new key goes after
    // the table's last key. The table must exist (any table form). Inside an inline table every
    // value is written inline; an empty array of tables is written `key = []`.
    Result<void> set(const KeyPath& table, std::string_view key, const Value& value);
    // Makes sure a standard table exists at `path` (intermediate tables are left implicit, so no
    // header of their own is written) and leaves an existing one alone. Fails when something other
    // than a standard table is there.
    Result<void> ensure_table(const KeyPath& path);
    // Removes the entry at `path` (a path ending in an element step: that element of an array of
    // tables) with everything under it and the comment lines directly above its lines. Returns
    // whether anything was removed.
    Result<bool> remove(const KeyPath& path);
    // Removes every entry of `paths` as `remove` does, in one rewrite of the text however many
    // there are; returns how many were there. Paths missing from the document are skipped.
    Result<std::size_t> remove_each(std::span<const KeyPath> paths);
    // Appends a table to the array of tables at `path`, creating the array when absent.
    Result<void> append_table(const KeyPath& path, const Value& table);

private:
    Document(std::string text, Value root) : text_(std::move(text)), root_(std::move(root)) {}
    Result<void> replace_text(std::string text);
    // Adds `key`, behind the dotted keys `missing` that name tables not there yet, to the table
    // at `table`.
    Result<void> add_key(const KeyPath& table, const std::vector<std::string>& missing, std::string_view key,
                         const Value& value);

    std::string text_;
    Value root_;
    ParseOptions options_;
};

}  // namespace quorvel::toml
