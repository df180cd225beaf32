// The tool catalogue: glob patterns, insertion with kept-out checks, switches and the notice.
#include "harness/toolbox.hpp"

#include <algorithm>

#include "capabilities/world/glob.hpp"
#include "plexus/context.hpp"
#include "plexus/core.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::seams {

// Keeps the tool catalogue: which tools can be called, which are switched off and which the
// configuration kept out. Registration goes through `toolbox_insert`, which either notes a tool in
// `kept_out` or adds it to `entries` with its switch state taken from the shared `ToolSwitches`.
// Lookups and lists then read the `switched_off` flag in each entry, and switching updates both
// the rules and the flags. Code that needs both locks takes `entries` first and the switches
// second. `register_tool` ties each entry to a fiber, whose end withdraws it.
bool glob_match(std::string_view glob, std::string_view text) {
    auto compiled = capabilities::world::Glob::compile(
        glob, {.literal_separator = false, .syntax = capabilities::world::GlobSyntax::StarsOnly});
    // A pattern that does not compile counts as no match.
    return compiled && compiled->matches(text);
}

// The first colon splits a pattern into holder and name, and both halves must match: `git:st*`
// covers `status` held by `git` but not by another holder. Without a colon only the name is
// tested, under any holder.
bool tool_pattern_matches(std::string_view pattern, std::string_view holder, std::string_view name) {
    std::size_t colon = pattern.find(':');
    if (colon == std::string_view::npos) return glob_match(pattern, name);
    return glob_match(pattern.substr(0, colon), holder) && glob_match(pattern.substr(colon + 1), name);
}

bool is_switched_off(const ToolSwitches& switches, std::string_view holder, std::string_view name) {
    // A name switched on explicitly beats every off pattern, whoever holds the tool.
    if (switches.on_names.read()->contains(std::string(name))) return false;
    auto off = switches.off_patterns.read();
    return std::any_of(off->begin(), off->end(),
                       [&](const std::string& p) { return tool_pattern_matches(p, holder, name); });
}

// Admits a tool in three steps: the keep-out rules, the duplicate check, the switch state. An
// empty include list admits every name; a non-empty one keeps out whatever it does not match, and
// deny rules and excludes win over it.
Result<void> toolbox_insert(Toolbox& toolbox, std::string holder, kernel::ToolHandle tool) {
    std::string name = tool->name();
    auto any_matches = [&](const std::vector<std::string>& patterns) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return tool_pattern_matches(p, holder, name); });
    };
    bool kept_out = (toolbox.deny_rules && toolbox.deny_rules->denies_whole_tool(name)) ||
                    any_matches(toolbox.exclude) || (!toolbox.include.empty() && !any_matches(toolbox.include));
    if (kept_out) {
        // A set of holder and name pairs, so registering the same kept-out tool again adds
        // nothing.
        toolbox.kept_out.lock()->emplace(std::move(holder), std::move(name));
        return ok();
    }
    // The definition sent with every request is built once, here, and before the lock: a tool
    // that throws describing itself must not leave the catalogue poisoned.
    kernel::ToolDef definition = kernel::tool_def(*tool);
    // The write lock spans check and insertion, so two registrations of one name cannot both pass.
    auto entries = toolbox.entries.write();
    if (entries->contains(name))
        return Error("tool `" + name + "` is already registered; disable the row that owns it before mounting another");
    // Off patterns outlive the tools they were set for, so a tool that arrives later can start
    // switched off.
    bool off = is_switched_off(*toolbox.switches, holder, name);
    entries->emplace(name, ToolEntry{std::move(holder), std::move(tool), off, std::move(definition)});
    return ok();
}

// Absent and switched-off tools both give null. The handle is returned by value, so a caller can
// go on using the tool after the lock is released or the entry is removed.
kernel::ToolHandle toolbox_find(const Toolbox& toolbox, std::string_view name) {
    auto entries = toolbox.entries.read();
    auto it = entries->find(std::string(name));
    if (it == entries->end() || it->second.switched_off) return nullptr;
    return it->second.tool;
}

void toolbox_remove(Toolbox& toolbox, std::string_view name) {
    // Declared outside the locked block so that, if this is the last handle, the tool is destroyed
    // after the lock is released and its destructor cannot block on the catalogue.
    kernel::ToolHandle dropped;
    {
        auto entries = toolbox.entries.write();
        auto it = entries->find(std::string(name));
        if (it == entries->end()) return;
        dropped = std::move(it->second.tool);
        entries->erase(it);
    }
}

namespace {
std::vector<std::string> names_where(const Toolbox& toolbox, bool switched_off) {
    std::vector<std::string> names;
    auto entries = toolbox.entries.read();
    for (const auto& [name, entry] : *entries)
        if (entry.switched_off == switched_off) names.push_back(name);
    return names;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}
}  // namespace

std::vector<std::string> enabled_tool_names(const Toolbox& toolbox) { return names_where(toolbox, false); }
std::vector<std::string> switched_off_tool_names(const Toolbox& toolbox) { return names_where(toolbox, true); }

}  // namespace quorvel::harness::seams

namespace quorvel::harness::toolbox {

std::optional<std::string> first_disabled(const Toolbox& box) { return first_disabled_matching(box, "*"); }

// The map is ordered by name, so "first" means lowest in name order, not first registered. The
// pattern is matched against the name alone; a colon in it does not select a holder.
std::optional<std::string> first_disabled_matching(const Toolbox& box, std::string_view pattern) {
    auto entries = box.entries.read();
    for (const auto& [name, entry] : *entries)
        if (entry.switched_off && seams::glob_match(pattern, name)) return name;
    return std::nullopt;
}

}  // namespace quorvel::harness::toolbox

namespace quorvel::harness::seams {

std::vector<std::string> kept_out_tool_names(Toolbox& toolbox) {
    std::vector<std::string> names;
    auto kept = toolbox.kept_out.lock();
    // The order is by holder and then name. A tool with an empty holder is shown by its bare name.
    for (const auto& [holder, name] : *kept) names.push_back(holder.empty() ? name : holder + ":" + name);
    return names;
}

std::vector<ListedTool> list_tools(Toolbox& toolbox) {
    std::vector<ListedTool> listed;
    {
        auto entries = toolbox.entries.read();
        for (const auto& [name, entry] : *entries)
            listed.push_back({name, entry.holder, entry.switched_off ? ToolState::SwitchedOff : ToolState::On});
    }
    {
        auto kept = toolbox.kept_out.lock();
        for (const auto& [holder, name] : *kept) listed.push_back({name, holder, ToolState::KeptOut});
    }
    // A name can appear twice, registered by one holder and kept out for another. The stable sort
    // then leaves the registered one first.
    std::stable_sort(listed.begin(), listed.end(), [](const ListedTool& a, const ListedTool& b) { return a.name < b.name; });
    return listed;
}

// Updates the switch rules first and then applies them to the entries. Only names that changed
// from on to off are returned, so repeating a call returns an empty list.
std::vector<std::string> switch_tools_off(Toolbox& toolbox, std::string_view pattern) {
    ToolSwitches& switches = *toolbox.switches;
    {
        auto on = switches.on_names.write();
        std::erase_if(*on, [&](const std::string& name) {
            return tool_pattern_matches(pattern, "", name) || tool_pattern_matches(pattern, "*", name);
        });
    }
    {
        auto off = switches.off_patterns.write();
        // Stored once and even if no tool matches yet, so that later registrations are covered.
        if (std::find(off->begin(), off->end(), pattern) == off->end()) off->emplace_back(pattern);
    }
    std::vector<std::string> switched;
    // Taken only after both switch locks are released. Insertion and `switch_tools_on` hold
    // `entries` while locking the switches, so the reverse nesting here could deadlock.
    auto entries = toolbox.entries.write();
    for (auto& [name, entry] : *entries) {
        if (entry.switched_off || !is_switched_off(switches, entry.holder, name)) continue;
        entry.switched_off = true;
        switched.push_back(name);
    }
    return switched;
}

std::vector<std::string> switch_tools_on(Toolbox& toolbox, std::string_view pattern) {
    ToolSwitches& switches = *toolbox.switches;
    // Held to the end, so no collected name can vanish before the last loop, where `operator[]`
    // would create an empty entry for it.
    auto entries = toolbox.entries.write();
    std::vector<std::string> collected;
    for (const auto& [name, entry] : *entries)
        if (entry.switched_off && tool_pattern_matches(pattern, entry.holder, name)) collected.push_back(name);
    // Only a pattern with exactly this text is removed. After `git*` was switched off, switching
    // on `git_log` leaves `git*` in place, and the entry in `on_names` exempts that one tool.
    std::erase(*switches.off_patterns.write(), std::string(pattern));
    {
        auto on = switches.on_names.write();
        for (const auto& name : collected) on->insert(name);
    }
    for (const auto& name : collected) (*entries)[name].switched_off = false;
    return collected;
}

// Returns nothing when no tool is missing; otherwise each list with names adds its own sentence.
std::optional<std::string> tool_catalog_notice(Toolbox& toolbox) {
    std::vector<std::string> kept = kept_out_tool_names(toolbox);
    std::vector<std::string> off = switched_off_tool_names(toolbox);
    if (kept.empty() && off.empty()) return std::nullopt;
    std::string text =
        "TOOL CATALOG — some tools are not in this tree, so they are not yours to call and saying you have them "
        "would be wrong.";
    if (!kept.empty())
        text += " Kept out by the config, and only the person editing it can change that: " + join(kept, ", ") + ".";
    if (!off.empty())
        text += " Turned off by the person for this session, who can put them back with `/toolbox on`: " +
                join(off, ", ") + ".";
    return text;
}

// Counts UTF-8 characters by skipping continuation bytes, so a cut never splits one. Exactly 200
// characters come back unchanged; at the start of the 201st the text is cut and "…" added.
std::string shorten_text(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == 200) return std::string(text.substr(0, i)) + "…";
        ++chars;
    }
    return std::string(text);
}

}  // namespace quorvel::harness::seams

namespace quorvel::harness::tools {

// Stops at the first tool that cannot be inserted. Tools inserted before it stay registered until
// the fiber ends.
Result<void> register_tool(const plexus::Context& ctx, const std::shared_ptr<Toolbox>& toolbox,
                           std::vector<kernel::ToolHandle> tools) {
    std::string holder = plexus::context::fiber_label(ctx.core(), ctx.fiber());
    for (auto& tool : tools) {
        std::string name = tool->name();
        // Taken before the handle is moved away, and used later only for comparison.
        const kernel::AgentTool* identity = tool.get();
        if (auto inserted = seams::toolbox_insert(*toolbox, holder, std::move(tool)); !inserted)
            return inserted.error();
        // Only this registration's entry goes: a kept-out tool must not take out another row's namesake.
        std::weak_ptr<Toolbox> weak = toolbox;
        plexus::context::defer_to_fiber(ctx.core(), ctx.fiber(), [weak, name, identity] {
            // The weak pointer keeps this cleanup from prolonging the toolbox's life; if it is
            // already gone, nothing is left to withdraw.
            auto box = weak.lock();
            if (!box) return;
            // Declared before `entries` and so destroyed after it: the lock is released before the
            // tool can be destroyed.
            kernel::ToolHandle dropped;
            auto entries = box->entries.write();
            auto it = entries->find(name);
            if (it == entries->end() || it->second.tool.get() != identity) return;
            dropped = std::move(it->second.tool);
            entries->erase(it);
        });
    }
    return ok();
}

Result<void> register_if_toolbox(const plexus::Context& ctx, std::vector<kernel::ToolHandle> tools) {
    auto toolbox = plexus::service::lookup<plexus::seams::Tools>(ctx);
    if (!toolbox) return ok();
    return register_tool(ctx, toolbox, std::move(tools));
}

}  // namespace quorvel::harness::tools
