// Readers of the configuration records, throwing detail::Failure; entry points wrap them.
#pragma once

#include "config/config.hpp"
#include "config/detail/reader.hpp"

namespace quorvel::config::detail {

ProxyConfig read_proxy(const Value& value, const Ctx& ctx);
NetworkConfig read_network(const Value& value, const Ctx& ctx);
ProxyConfig read_proxy_network_section(const Value& value, const Ctx& ctx);
HeaderMap read_headers(const Value& value, const Ctx& ctx);
ProviderConfig read_provider(const Value& value, const Ctx& ctx);
ProviderAccountConfig read_account(const Value& value, const Ctx& ctx);
ModelProfileConfig read_model_profile(const Value& value, const Ctx& ctx);
UiKeybindings read_ui_keybindings(const Value& value, const Ctx& ctx);
UiConfig read_ui(const Value& value, const Ctx& ctx);
WebSearchConfig read_web_search(const Value& value, const Ctx& ctx);
PluginConfig read_plugin(const Value& value, const Ctx& ctx);
PermissionsConfig read_permissions(const Value& value, const Ctx& ctx);
ToolsConfig read_tools(const Value& value, const Ctx& ctx);
CodingConfig read_coding(const Value& value, const Ctx& ctx);
LoopConfig read_loop(const Value& value, const Ctx& ctx);
SubAgentConfig read_subagent(const Value& value, const Ctx& ctx);
TeamConfig read_team(const Value& value, const Ctx& ctx);
LspConfig read_lsp(const Value& value, const Ctx& ctx);
TelemetryConfig read_telemetry(const Value& value, const Ctx& ctx);
NotificationConfig read_notifications(const Value& value, const Ctx& ctx);
DatalogConfig read_datalog(const Value& value, const Ctx& ctx);
GoalConfig read_goal(const Value& value, const Ctx& ctx);
SkillsConfig read_skills(const Value& value, const Ctx& ctx);
CompactionConfig read_compaction(const Value& value, const Ctx& ctx);
ModeModels read_modes(const Value& value, const Ctx& ctx);
Config read_config(const Value& root, const Ctx& ctx);

}  // namespace quorvel::config::detail
