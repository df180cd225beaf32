// The registry rows: each creates one empty shared registry and fills its seam with it.
#pragma once

#include <memory>
#include <vector>

#include "plexus/plugin.hpp"

namespace quorvel::harness::registries {

// `agents`: the live agent registry.
std::shared_ptr<plexus::Plugin> agents_row();
// `commands`: the commands a person can run from a front end.
std::shared_ptr<plexus::Plugin> commands_row();
// `operations`: the rows' self-descriptions.
std::shared_ptr<plexus::Plugin> operations_row();
// `system-prompt`: the ordered prompt fragments.
std::shared_ptr<plexus::Plugin> system_prompt_row();

// The four rows above, in that order.
std::vector<std::shared_ptr<plexus::Plugin>> registry_rows();

}  // namespace quorvel::harness::registries
