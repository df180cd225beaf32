// The row lists every coding tree starts from, carried as TOML layer texts.
#pragma once

#include <string_view>

namespace quorvel::coding::on_harness::layers {

// The harness's generic agent.
std::string_view base_tree_text();
// The coding layer stacked right above the base tree.
std::string_view coding_layer_first_text();
// The coding layer stacked above the runtime patches; holds `{placeholders}` filled per runtime.
std::string_view coding_layer_second_text();

}  // namespace quorvel::coding::on_harness::layers
