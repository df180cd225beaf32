// The `tools` row, the `toolbox` command and the "tool-catalog" self-description.
#include "harness/plugins/tool_catalog.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "capabilities/shell/permission_rules.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::tool_catalog {

namespace detail {

// Returns a view into `text`, not a copy, so the result lasts only as long as the caller's string.
// For "  off x " the first non-blank is at 2 and the last at 6, so the length is 6 - 2 + 1 = 5 and
// the result is "off x".
std::string_view trim_spaces(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    std::size_t begin = text.find_first_not_of(kSpace);
    // Text that is blank throughout must leave here: `substr` with `npos` as its start throws.
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    // The separator goes before each name except the first, so {"a", "b"} gives "a、b" and an empty
    // list gives an empty string.
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "、" : "") + names[i];
    return out;
}

// The first line is written even when nothing is callable, with a count of 0. The other two groups
// appear only when they have names, and stay apart because a tool comes back differently from
// each: by `/toolbox on` for a session switch, by a configuration change for an exclusion.
std::string listing(Toolbox& toolbox) {
    std::vector<std::string> callable = seams::enabled_tool_names(toolbox);
    std::vector<std::string> off = seams::switched_off_tool_names(toolbox);
    std::vector<std::string> kept = seams::kept_out_tool_names(toolbox);
    std::string out = "能调的(" + std::to_string(callable.size()) + "):" + join_names(callable) + "\n";
    if (!off.empty())
        out += "本次会话关掉的(" + std::to_string(off.size()) + "):" + join_names(off) +
               " —— `/toolbox on <名字>` 放回来\n";
    if (!kept.empty())
        out += "配置排除的(" + std::to_string(kept.size()) + "):" + join_names(kept) + " —— 改配置才能放回来\n";
    return out;
}

// An empty list from `switch_tools_off` is answered as an ordinary reply, not an `Error`: the
// pattern matched no present tool, and the reply tells the person that the switch also holds for
// tools registered later.
std::string switch_off(Toolbox& toolbox, std::string_view pattern) {
    std::vector<std::string> turned = seams::switch_tools_off(toolbox, pattern);
    if (!turned.empty()) return "关掉了:" + join_names(turned);
    return "现在没有工具叫 `" + std::string(pattern) + "`。开关已记下,之后注册的同名工具也不会进来。";
}

std::string switch_on(Toolbox& toolbox, std::string_view pattern) {
    std::vector<std::string> back = seams::switch_tools_on(toolbox, pattern);
    if (!back.empty()) return "放回来了:" + join_names(back);
    std::vector<std::string> kept = seams::kept_out_tool_names(toolbox);
    // Reached only when nothing came back, to tell a configured exclusion from an unknown name.
    // The test is on the end of the name, so `create_issue` also finds
    // `mcp__github__create_issue`.
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& name) { return name.ends_with(pattern); }))
        return "`" + std::string(pattern) + "` 是这棵树的配置排除掉的,不是本次会话关掉的 —— 改配置才能放回来";
    return "没有被关掉的工具叫 `" + std::string(pattern) + "`";
}

class ToolboxCommand final : public Command {
public:
    // Held weakly, so a registered command does not keep the catalogue alive by itself.
    explicit ToolboxCommand(std::weak_ptr<Toolbox> fallback) : fallback_(std::move(fallback)) {}

    HarnessCommandSpec spec() const override {
        HarnessCommandSpec spec;
        spec.name = "toolbox";
        spec.description = "模型现在能调哪些工具,以及临时关掉/放回其中一些";
        spec.usage = "[off|on <名字或 mcp__server__*>]";
        return spec;
    }

    // The agent's realm is asked first, so an agent with its own catalogue switches that one;
    // `fallback_` serves when there is no agent or its realm has no `tools`. `input` is taken by
    // value because `run_toolbox` works on views into it, and the local `shared_ptr` keeps the
    // catalogue alive until the answer is built.
    async::Task<CommandResult> run(AgentRef agent, std::string input) override {
        std::shared_ptr<Toolbox> toolbox;
        if (agent) toolbox = service::lookup_tools(agent->context().core(), agent->context().realm());
        if (!toolbox) toolbox = fallback_.lock();
        if (!toolbox) co_return Error(ErrorKind::not_found, "service `tools` is not provided");
        co_return run_toolbox(*toolbox, input);
    }

private:
    std::weak_ptr<Toolbox> fallback_;
};

// The catalogue's reading of the permission rules: a deny rule without an argument pattern hides
// the whole tool; one with a pattern only blocks matching calls, which is the call gate's work.
class BareDenyRules final : public ToolDenyRules {
public:
    // `rules` must not be null, since `denies_whole_tool` dereferences it unchecked;
    // `build_catalog` tests it before creating this object.
    explicit BareDenyRules(std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules> rules)
        : rules_(std::move(rules)) {}

    bool denies_whole_tool(std::string_view name) const override {
        const auto& deny = rules_->deny();
        // Rules that carry a pattern are passed over before `matches` runs, so the empty second
        // argument is only ever used with bare rules.
        return std::any_of(deny.begin(), deny.end(),
                           [&](const auto& rule) { return !rule.pattern && rule.matches(name, {}); });
    }

private:
    std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules> rules_;
};

// Passing null rules means that this row hides no tool on account of deny rules; only the row's
// `include` and `exclude` shape its catalogue.
plexus::Async<Result<void>> mount_tools(plexus::Context ctx, plexus::RowConfig config) {
    co_return build_catalog(ctx, config, nullptr);
}

}  // namespace detail

// The first word picks the action and everything after it, trimmed, is one pattern. " off
// mcp__github__* " gives the word `off` and the rest `mcp__github__*`.
CommandResult run_toolbox(Toolbox& toolbox, std::string_view input) {
    std::string_view text = detail::trim_spaces(input);
    std::size_t space = text.find_first_of(" \t\r\n\v\f");
    std::string_view word = text.substr(0, space);
    // Without a blank, `space` is `npos`: `substr(0, npos)` above takes the whole text as the
    // word, but `substr(npos)` here would throw, hence the guard.
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : detail::trim_spaces(text.substr(space));
    // Blank input asks for the listing, so it is handled before the check that rejects unknown
    // words.
    if (word.empty()) return detail::listing(toolbox);
    if (word != "off" && word != "on")
        return Error(ErrorKind::invalid_data, "不认识 `" + std::string(word) + "`,只有 `off` 和 `on`");
    if (rest.empty())
        return Error(ErrorKind::invalid_data,
                     "`" + std::string(word) + "` 要一个名字或模式,例如 `mcp__github__*`");
    return word == "off" ? detail::switch_off(toolbox, rest) : detail::switch_on(toolbox, rest);
}

// The configuration is read before anything is built, so a bad row fails without touching the
// realm. Then the catalogue fills `tools`, the command is registered, and the description comes
// last; each error ends the mount at that step.
Result<void> build_catalog(const plexus::Context& ctx, const plexus::RowConfig& config,
                           std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules> rules) {
    auto row = plexus::row_config::read_for_mount<plexus::ToolsRow>(ctx, config);
    if (!row) return std::move(row).error();
    std::shared_ptr<const ToolDenyRules> deny;
    // `deny` stays null when there are no deny rules, so `Toolbox` gets a filter only if there is
    // something to filter.
    if (rules && !rules->deny().empty()) deny = std::make_shared<detail::BareDenyRules>(std::move(rules));
    auto toolbox = std::make_shared<Toolbox>(std::move(row->include), std::move(row->exclude), std::move(deny), nullptr);
    auto filled = plexus::service::fill<plexus::seams::Tools>(ctx, toolbox);
    if (!filled) return std::move(filled).error();
    // The `shared_ptr` becomes a `weak_ptr` in this call, so the command refers to the catalogue
    // without owning it.
    if (auto registered = commands::register_command(ctx, toolbox_command(toolbox)); !registered)
        return std::move(registered).error();
    // Computed for the asking realm, so a child realm with its own catalogue reads that one.
    operations::describe_with(ctx, DescriptionKind::Knob, "tool-catalog", 14,
                              [](const plexus::Context& asking) -> std::optional<std::string> {
                                  auto box = service::lookup_tools(asking.core(), asking.realm());
                                  // A realm that sees no catalogue yields no text rather than an
                                  // error.
                                  if (!box) return std::nullopt;
                                  return seams::tool_catalog_notice(*box);
                              });
    return ok();
}

CommandHandle toolbox_command(std::weak_ptr<Toolbox> fallback) {
    return std::make_shared<detail::ToolboxCommand>(std::move(fallback));
}

std::shared_ptr<plexus::Plugin> tools_row() {
    return policy::make_row({"tools", "the live tool catalog every tool plugin registers into", {}, {"operations"},
                             {"tools"}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                // `mount_tools` is a coroutine and takes `config` by value, so it
                                // works on its own copy and does not depend on this reference
                                // staying valid.
                                return detail::mount_tools(std::move(ctx), config);
                            });
}

}  // namespace quorvel::harness::tool_catalog
