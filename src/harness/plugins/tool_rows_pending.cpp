// Leaving out the tools that are not built yet.
#include "harness/plugins/tool_rows_pending.hpp"

#include <algorithm>

namespace quorvel::harness::tool_rows {

bool tool_not_built_yet(std::string_view name) {
    return std::find(kToolsNotBuiltYet.begin(), kToolsNotBuiltYet.end(), name) != kToolsNotBuiltYet.end();
}

RowTools& RowTools::add(std::string_view name, const Make& make) {
    if (make && !tool_not_built_yet(name)) tools_.push_back(make());
    return *this;
}

}  // namespace quorvel::harness::tool_rows
