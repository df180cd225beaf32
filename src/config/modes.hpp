// The [modes] section: model and reasoning effort bound to the plan and build modes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

    // The binding of "plan" or "build" (exact names); none for any other name.
    std::optional<ModeModelBinding> binding(std::string_view mode) const {
        if (mode == "plan") return plan;
        if (mode == "build") return build;
        return std::nullopt;
    }

    bool operator==(const ModeModels&) const = default;
};

}  // namespace quorvel::config
