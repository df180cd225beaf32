// Labels the runtime uses when it tells the model that its model or reasoning effort changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model_resolution.hpp"
#include "kernel/request.hpp"

namespace quorvel::coding::runtime {

inline constexpr std::string_view kPlanModeName = "plan";
inline constexpr std::string_view kDefaultEffortLabel = "the default";

// "`model`" when the provider did not change, else "`model` (provider `name`)"; both names are
// `entry`'s own, so a switch labels both sides alike.
std::string model_label(std::string_view old_provider, std::string_view new_provider,
                        const config::ResolvedModel& entry);
// "the default" when unset, else the level's word ("high").
std::string effort_label(std::optional<kernel::ReasoningEffort> effort);
// The model's effort levels when `enabled`, else none.
std::vector<std::string> effort_levels(bool enabled, const config::ResolvedModel& model);
inline std::string_view plan_mode_name() { return kPlanModeName; }

}  // namespace quorvel::coding::runtime
