// TOML text for keys and values, and the layout of new documents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/toml/value.hpp"

namespace quorvel::toml {

// A key, bare when it is only ASCII letters, digits, '-' and '_', quoted otherwise.
std::string format_key(std::string_view key);
// Keys joined by '.'.
std::string format_key_path(const std::vector<std::string>& path);
// A string as a TOML string: literal when that spares escapes, basic otherwise.
std::string format_string(std::string_view s);
std::string format_float(double d);
// A value on one line: tables as inline tables, arrays of tables as arrays of inline tables.
std::string format_inline(const Value& value);

struct WriteOptions {
    // Arrays of two or more elements are written one element per line.
    bool pretty = true;
};

// A whole document in TOML's usual layout: the root's own keys, then each table under its header in
// the order of the tree (a table always before the tables inside it), separated by one empty line.
// A table that holds only other tables gets no header of its own.
std::string serialize(const Value& root, const WriteOptions& options = {});

// The lines of one table at `path` and of the tables inside it, as `serialize` lays them out;
// `element` says the table is an element of an array of tables.
std::string serialize_table(const Value& table, const std::vector<std::string>& path, bool element,
                            const WriteOptions& options = {});

}  // namespace quorvel::toml
