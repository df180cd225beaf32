// The [modes] section: model and reasoning effort bound to the plan and build modes.
#pragma once

#include <optional>
#include <string>

namespace quorvel::config {

// Stored as written; the binding is checked when it is applied or saved.
struct ModeModelBinding {
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;

    bool empty() const { return !model && !reasoning_effort; }
    bool operator==(const ModeModelBinding&) const = default;
};

struct ModeModels {
    ModeModelBinding plan;
    ModeModelBinding build;

    bool operator==(const ModeModels&) const = default;
};

}  // namespace quorvel::config
