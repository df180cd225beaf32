// The file-writing tools the write gate judges, and the paths each call would write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::coding::gates {

// `apply_patch`, `edit_file`, `write_file`, `search_replace`, `parallel_edit_files`.
bool is_write_tool(std::string_view name);
// In argument order; none when the arguments are not an object or name no path.
std::vector<std::string> written_paths(std::string_view tool, std::string_view arguments);

}  // namespace quorvel::coding::gates
