// Plugin: one kind of row, with what it requires, uses and fills, and its mount.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "plexus/async.hpp"
#include "plexus/context.hpp"
#include "plexus/registry.hpp"
#include "plexus/row_config.hpp"

namespace quorvel::plexus {

class Plugin {
public:
    virtual ~Plugin() = default;
    // The plugin name entries refer to, kebab case.
    virtual std::string_view id() const = 0;
    // Seams that must be visible from the root realm before the row mounts.
    virtual std::vector<std::string_view> requires_seams() const { return {}; }
    // Seams the row looks up when needed; only the audit reads these.
    virtual std::vector<std::string_view> uses() const { return {}; }
    // Seams the row declares it fills; only the audit reads these.
    virtual std::vector<std::string_view> fills() const { return {}; }
    virtual std::string_view description() const = 0;
    // Joins the product; a failure's text becomes the entry's failure message.
    virtual Async<Result<void>> mount(Context ctx, const RowConfig& config) = 0;
};

struct RowEntry {
    std::string id;
    std::string plugin;
    RowConfig config;
    bool disabled = false;
    bool operator==(const RowEntry&) const = default;
};

}  // namespace quorvel::plexus
