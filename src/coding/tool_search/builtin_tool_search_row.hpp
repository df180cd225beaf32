// The `builtin-tool-search` row: when the catalog holds Verrow tools, registers `builtin_search`
// and projects the Verrow schemas out of requests until a search loads them.
#pragma once

#include <memory>

#include "plexus/plugin.hpp"

namespace quorvel::coding::tool_search {

std::shared_ptr<plexus::Plugin> builtin_tool_search_row();

}  // namespace quorvel::coding::tool_search
