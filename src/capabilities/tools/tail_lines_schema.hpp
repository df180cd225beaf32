// The `output_tail_lines` property the shell tools offer when output artifacts can be saved.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace quorvel::capabilities::tools::output_artifact {

// Adds the property last to the schema's "properties".
void add_tail_lines_property(nlohmann::ordered_json& schema);

}  // namespace quorvel::capabilities::tools::output_artifact
