// The root reader of config.toml: the 32 root keys.
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

// Builds the whole Config from the root table by handing each root key to the reader of its
// section or scalar. The key table holds one plain function per key, made from a template or a
// captureless lambda, and read_record calls it with the shared record, so each function writes
// only its own member. Absent keys keep the values of a default-built Config, and the first
// failure ends the read by being thrown.
template <std::optional<std::string> Config::*M>
void opt_string(const Value& v, Config& r, const Ctx& c) { r.*M = read_string(v, c); }

// A section field: `Read` fills the member of the same name.
template <class T, T Config::*M, T (*Read)(const Value&, const Ctx&)>
void section(const Value& v, Config& r, const Ctx& c) { r.*M = Read(v, c); }

// An entry's place matters only when the record is written as an array, which is read by position;
// a table is read in ascending key order whatever the order here.
const Field<Config> kConfigFields[] = {
    {"modes", section<ModeModels, &Config::modes, read_modes>},
    {"compaction", section<CompactionConfig, &Config::compaction, read_compaction>},
    {"skills", section<SkillsConfig, &Config::skills, read_skills>},
    {"default_provider", [](const Value& v, Config& r, const Ctx& c) { r.default_provider = read_string(v, c); }},
    {"evaluator_provider", opt_string<&Config::evaluator_provider>},
    {"goal", section<GoalConfig, &Config::goal, read_goal>},
    {"default_workdir", opt_string<&Config::default_workdir>},
    {"providers", [](const Value& v, Config& r, const Ctx& c) {
         // The map reader puts the entry's name on the unknown-key path, so a stray key `x` under
         // an entry `a` is noted as `providers.a.x`.
         r.providers = read_named_map<ProviderConfig>(v, read_provider, c);
     }},
    {"provider_accounts", [](const Value& v, Config& r, const Ctx& c) {
         r.provider_accounts = read_named_map<ProviderAccountConfig>(v, read_account, c);
     }},
    {"models", [](const Value& v, Config& r, const Ctx& c) {
         r.models = read_named_map<ModelProfileConfig>(v, read_model_profile, c);
     }},
    {"default_model", opt_string<&Config::default_model>},
    {"datalog", section<DatalogConfig, &Config::datalog, read_datalog>},
    {"notifications", section<NotificationConfig, &Config::notifications, read_notifications>},
    {"network", [](const Value& v, Config& r, const Ctx& c) { r.network = read_network(v, c); }},
    {"auto_update", [](const Value& v, Config& r, const Ctx& c) { r.auto_update = read_bool(v, c); }},
    {"telemetry", [](const Value& v, Config& r, const Ctx& c) {
         // A lambda, because `section` compiles only when the member's type is exactly what the
         // reader returns, while an assignment also takes a convertible one.
         r.telemetry = read_telemetry(v, c);
     }},
    {"lsp", section<LspConfig, &Config::lsp, read_lsp>},
    {"subagent", section<SubAgentConfig, &Config::subagent, read_subagent>},
    {"team", section<TeamConfig, &Config::team, read_team>},
    {"loop_config", section<LoopConfig, &Config::loop_config, read_loop>},
    {"coding", section<CodingConfig, &Config::coding, read_coding>},
    {"tools", section<ToolsConfig, &Config::tools, read_tools>},
    {"permissions", section<PermissionsConfig, &Config::permissions, read_permissions>},
    {"vision_preprocessor_provider", opt_string<&Config::vision_preprocessor_provider>},
    {"language", [](const Value& v, Config& r, const Ctx& c) {
         // The index of the matched word becomes the enumerator, so UiLanguage and
         // kUiLanguageWords must keep the same order, counted from zero.
         r.language = static_cast<UiLanguage>(read_enum(v, kUiLanguageWords, c));
     }},
    {"init_prompt_file", opt_string<&Config::init_prompt_file>},
    {"ui", section<UiConfig, &Config::ui, read_ui>},
    {"plugin", section<PluginConfig, &Config::plugin, read_plugin>},
    {"web_search", section<WebSearchConfig, &Config::web_search, read_web_search>},
    {"keep_interrupted_context", [](const Value& v, Config& r, const Ctx& c) {
         r.keep_interrupted_context = read_bool(v, c);
     }},
    {"offline_mode", [](const Value& v, Config& r, const Ctx& c) {
         r.offline_mode = static_cast<OfflineMode>(read_enum(v, kOfflineModeWords, c));
     }},
    {"offline_note", opt_string<&Config::offline_note>},
};
// Compares the counts only: a key added on one side stops the build, but a key spelt differently
// on the two sides does not.
static_assert(std::size(kConfigFields) == kConfigKeys.size());

}  // namespace

Config read_config(const Value& root, const Ctx& ctx) {
    return read_record<Config>(root, {"Config", kConfigFields}, ctx);
}

}  // namespace quorvel::config::detail
