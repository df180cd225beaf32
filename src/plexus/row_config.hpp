// RowConfig: a row entry's configuration table, held as a shared handle to an ordered TOML table.
#pragma once

#include <memory>
#include <utility>

namespace quorvel::toml {
struct Value;
}  // namespace quorvel::toml

namespace quorvel::plexus {

// Rows that read their configuration include base/toml/value.hpp; the framework only passes
// the handle on. No table given means an empty one.
class RowConfig {
public:
    RowConfig() = default;
    explicit RowConfig(std::shared_ptr<const toml::Value> table) : table_(std::move(table)) {}

    // The table, or null for an empty one.
    const toml::Value* table() const { return table_.get(); }
    const std::shared_ptr<const toml::Value>& handle() const { return table_; }
    bool empty() const { return !table_; }
    bool operator==(const RowConfig&) const = default;

private:
    std::shared_ptr<const toml::Value> table_;
};

}  // namespace quorvel::plexus
