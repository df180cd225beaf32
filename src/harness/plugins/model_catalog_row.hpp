// The `model-catalog` row: tells the conversation's model that delegated work may run on another
// model, and serves the live list of those models to `describe_self`.
#pragma once

#include <memory>
#include <string_view>

#include "plexus/plugin.hpp"

namespace quorvel::harness::model_catalog_row {

inline constexpr std::string_view kFragment =
    "Work can be delegated to a model other than this one, where a delegation tool takes a `model` id. Call "
    "`describe_self(aspect=\"models\")` for what is on offer right now — the list changes with logins and model "
    "switches, so read it when you need it rather than assuming.";

std::shared_ptr<plexus::Plugin> plugin();

}  // namespace quorvel::harness::model_catalog_row
