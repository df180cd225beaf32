// The tool catalogue of the `tools` seam: registration, patterns, kept-out tools and the person's switches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/rw_guarded.hpp"
#include "kernel/tool.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness {

// The part of the permission rule set the catalogue reads: a deny rule with no argument
// pattern whose tool pattern matches the name.
class ToolDenyRules {
public:
    virtual ~ToolDenyRules() = default;
    virtual bool denies_whole_tool(std::string_view name) const = 0;
};

struct ToolSwitches {
    quorvel::RwGuarded<std::vector<std::string>> off_patterns{"switches poisoned"};
    quorvel::RwGuarded<std::set<std::string>> on_names{"switches poisoned"};
};

struct ToolEntry {
    std::string holder;
    kernel::ToolHandle tool;
    bool switched_off = false;
    kernel::ToolDef definition;  // the tool's name, description and schema text, built at registration
};

enum class ToolState : std::uint8_t { On = 0, SwitchedOff = 1, KeptOut = 2 };

struct ListedTool {
    std::string name;
    std::string holder;
    ToolState state = ToolState::On;
    bool operator==(const ListedTool&) const = default;
};

}  // namespace quorvel::harness

namespace quorvel::plexus {

class Toolbox {
public:
    Toolbox(std::vector<std::string> include, std::vector<std::string> exclude,
            std::shared_ptr<const harness::ToolDenyRules> deny_rules,
            std::shared_ptr<harness::ToolSwitches> switches)
        : include(std::move(include)), exclude(std::move(exclude)), deny_rules(std::move(deny_rules)),
          switches(switches ? std::move(switches) : std::make_shared<harness::ToolSwitches>()) {}

    const std::vector<std::string> include;
    const std::vector<std::string> exclude;
    const std::shared_ptr<const harness::ToolDenyRules> deny_rules;  // may be null
    const std::shared_ptr<harness::ToolSwitches> switches;
    quorvel::RwGuarded<std::map<std::string, harness::ToolEntry>> entries{"toolbox poisoned"};
    Guarded<std::set<std::pair<std::string, std::string>>> kept_out{"toolbox poisoned"};
};

}  // namespace quorvel::plexus

namespace quorvel::harness {

using plexus::Toolbox;

namespace seams {

bool glob_match(std::string_view glob, std::string_view text);
bool tool_pattern_matches(std::string_view pattern, std::string_view holder, std::string_view name);
bool is_switched_off(const ToolSwitches& switches, std::string_view holder, std::string_view name);

// Fails with the already-registered text; a kept-out tool is dropped and counts as success.
Result<void> toolbox_insert(Toolbox& toolbox, std::string holder, kernel::ToolHandle tool);
kernel::ToolHandle toolbox_find(const Toolbox& toolbox, std::string_view name);
void toolbox_remove(Toolbox& toolbox, std::string_view name);
std::vector<std::string> enabled_tool_names(const Toolbox& toolbox);
std::vector<std::string> switched_off_tool_names(const Toolbox& toolbox);
std::vector<std::string> kept_out_tool_names(Toolbox& toolbox);
std::vector<ListedTool> list_tools(Toolbox& toolbox);
std::vector<std::string> switch_tools_off(Toolbox& toolbox, std::string_view pattern);
std::vector<std::string> switch_tools_on(Toolbox& toolbox, std::string_view pattern);
std::optional<std::string> tool_catalog_notice(Toolbox& toolbox);
// At most 200 characters kept, then "…".
std::string shorten_text(std::string_view text);

}  // namespace seams

namespace toolbox {
// The first switched-off tool in toolbox order, and the first whose name matches the `*` pattern.
std::optional<std::string> first_disabled(const Toolbox& box);
std::optional<std::string> first_disabled_matching(const Toolbox& box, std::string_view pattern);
}  // namespace toolbox

namespace tools {
// Registers each tool under the fiber's label and withdraws it when the fiber ends.
Result<void> register_tool(const plexus::Context& ctx, const std::shared_ptr<Toolbox>& toolbox,
                           std::vector<kernel::ToolHandle> tools);
// As `register_tool` in the visible `tools` seam; with no such seam nothing is registered and
// the call succeeds.
Result<void> register_if_toolbox(const plexus::Context& ctx, std::vector<kernel::ToolHandle> tools);
}  // namespace tools

}  // namespace quorvel::harness
