// Taking one named entry out of a top-level table of the configuration document.
#pragma once

#include <string_view>

#include "base/toml/document.hpp"

namespace quorvel::config {

// Removes `entry` from the top-level table `table` when that table is written with headers
// (or made by them, or by dotted keys); an inline table, a plain value or an array of tables
// is left alone. Everything else in the document keeps its bytes. Reports nothing.
void remove_table_entry(toml::Document& document, std::string_view table, std::string_view entry);

// remove_table_entry with "models".
void remove_model_entry(toml::Document& document, std::string_view entry);

// remove_table_entry with "providers".
void remove_provider_entry(toml::Document& document, std::string_view entry);

}  // namespace quorvel::config
