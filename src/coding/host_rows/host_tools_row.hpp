// `host-tools`: the tools the coding runtime built outside the harness (asking the person, the
// code reviewer, the Verrow tools, external agent subagents, ...), registered in the toolbox with
// a short prompt section for each kind the runtime has, and `/review` when the reviewer is there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/tool.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

struct HostToolSection {
    std::string_view key;
    std::string_view fragment_id;  // "host-tool-" and the key
    std::int32_t order = 0;
    std::string_view text;  // a heading line, a line break, one paragraph
};

// The section a tool of this name brings; none for the tools that bring none.
const HostToolSection* host_tool_section(std::string_view tool_name);

// The sections the tools bring, each once, in the order of the first tool that brings it.
std::vector<const HostToolSection*> host_tool_sections(const std::vector<kernel::ToolHandle>& tools);

std::shared_ptr<plexus::Plugin> host_tools_row(std::vector<kernel::ToolHandle> tools);

}  // namespace quorvel::coding::host_rows
