// The descriptions of the configuration records: adding a key to a record is one line here, and
// the reader, the JSON view, the writer and the conversions between records all follow.
#pragma once

#include <limits>

#include <nlohmann/json_fwd.hpp>

#include "config/config.hpp"
#include "config/detail/record.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {

using enum Show;

// --- Kinds of single sections ---

// Four words are accepted ("recover" as a second name of prompting); three are written.
struct ShellGuard {
    // view_value finds this member and writes the policy as the word at position
    // static_cast<std::size_t>(value). The table therefore needs one word for each enumerator, in
    // the order of the enumerators' values, and it is kept apart from the longer table that read
    // accepts.
    static constexpr auto* words = &kShellGuardPolicyWords;
    template <class T>
    static T read(const Value& v, const Ctx& c) {
        // Maps the position of the accepted word to its policy: positions 1 and 2 both give
        // prompt, position 3 gives strict. It has to keep the length and order of
        // kShellGuardPolicyAccepted; a word inserted there without an entry here would shift every
        // later word to the wrong policy. Since two words share one policy, the view can't tell
        // which of them was read: both come out as the single written word for prompt.
        constexpr ShellGuardPolicy accepted[] = {ShellGuardPolicy::off, ShellGuardPolicy::prompt,
                                                 ShellGuardPolicy::prompt, ShellGuardPolicy::strict};
        return accepted[read_word(v, kShellGuardPolicyAccepted, c)];
    }
};

// Differs from a plain number only when read. It has none of the members view_value looks for, so
// the view takes the last branch and writes the number as it is.
struct NonzeroU32 {
    template <class T>
    static T read(const Value& v, const Ctx& c) {
        // The bounds handed over are 1 and 4294967295, both inclusive as the text "a nonzero u32"
        // puts it. The cast to the field's own type loses nothing as long as that type can hold
        // the upper bound, so a narrower field needs a narrower limit here.
        return static_cast<T>(read_unsigned(v, c, 1, std::numeric_limits<std::uint32_t>::max(), "a nonzero u32"));
    }
};

// A mode inside a server entry, read more loosely than the section-wide ones.
struct ServerMode {
    // The same table as the section-wide modes use, so a server's mode is written with the same
    // words however loosely it was read.
    static constexpr auto* words = &kLspModeWords;
    // T is not used: read_server_mode settles the result type, which has to fit the field the key
    // names.
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_server_mode(v, c); }
};
// Only declared here, among the other kinds. Its definition has to wait until
// kServerFeaturesRecord exists, because its description member takes the address of that record,
// and the record in turn needs ServerMode from above.
struct ServerFeatures;
// A server's inline options, kept as JSON.
struct JsonOption {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_json_option(v, c); }
};
// Takes the server map as a whole, where providers, accounts and models use NamedMap with one
// record description for every entry. Both directions have their own function: read_lsp_servers
// for reading and the custom_view overload below for the view.
struct LspServers {
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_lsp_servers(v, c); }
};
// view_value tries custom_view before any other branch and finds this overload through the
// namespace of its JsonOption argument. The declaration has to be visible wherever a view of these
// records is instantiated: without it the requires test is quietly false and the value falls
// through to a later branch instead of failing to compile. The first parameter carries no data and
// only selects the overload. The forward header is enough for the return type here, since nothing
// is called yet.
nlohmann::ordered_json custom_view(JsonOption, const JsonValue& value);
// Chosen by its LspServers tag in the same way. It receives the complete map, so the order of the
// servers and the shape of each entry are decided there and not by view_value's branch for named
// maps.
nlohmann::ordered_json custom_view(LspServers, const LspServerMap& servers);

// --- Providers, accounts and models ---

inline constexpr auto kProviderRecord = describe<ProviderConfig>(
    "ProviderConfig",
    key<&ProviderConfig::type>("type", required),
    key<&ProviderConfig::api_key, when_set>("api_key"),
    key<&ProviderConfig::model>("model", required),
    key<&ProviderConfig::base_url>("base_url"),
    key<&ProviderConfig::system_prompt>("system_prompt"),
    key<&ProviderConfig::supports_vision, when_set>("supports_vision"),
    key<&ProviderConfig::user_agent, when_set, HeaderValue>("user_agent"),
    key<&ProviderConfig::headers, unless_default>("headers"),
    key<&ProviderConfig::context_window, always, Usize>("context_window"),
    key<&ProviderConfig::max_tokens, when_set, Usize>("max_tokens"),
    key<&ProviderConfig::thinking_type, when_set>("thinking_type"),
    key<&ProviderConfig::thinking_keep, when_set>("thinking_keep"),
    key<&ProviderConfig::reasoning_history, when_set>("reasoning_history"),
    key<&ProviderConfig::reasoning_effort, when_set>("reasoning_effort"),
    key<&ProviderConfig::reasoning_effort_levels, when_set>("reasoning_effort_levels"),
    key<&ProviderConfig::thinking_enabled, when_set>("thinking_enabled"),
    key<&ProviderConfig::thinking_budget, when_set>("thinking_budget"),
    key<&ProviderConfig::skip_tls_verify, unless_default>("skip_tls_verify"),
    key<&ProviderConfig::capable_model, when_set>("capable_model"),
    key<&ProviderConfig::retry_max_attempts, when_set>("retry_max_attempts"));

// Here base_url and user_agent are when_set, so an account without them shows no such key, not a
// null. headers and skip_tls_verify are compared with those of a default-constructed account, so
// writing the default value explicitly looks the same in the view as not writing it.
inline constexpr auto kAccountRecord = describe<ProviderAccountConfig>(
    "ProviderAccountConfig",
    key<&ProviderAccountConfig::provider>("provider", required),
    key<&ProviderAccountConfig::display_name, when_set>("display_name"),
    key<&ProviderAccountConfig::api_key, when_set>("api_key"),
    key<&ProviderAccountConfig::base_url, when_set>("base_url"),
    key<&ProviderAccountConfig::user_agent, when_set, HeaderValue>("user_agent"),
    key<&ProviderAccountConfig::headers, unless_default>("headers"),
    key<&ProviderAccountConfig::skip_tls_verify, unless_default>("skip_tls_verify"),
    key<&ProviderAccountConfig::enterprise_url, when_set>("enterprise_url"));

// The kind is the third template argument of key, after the member and its Show. A key that names
// a kind, such as Usize for context_window, must therefore spell out its Show as well, even where
// that is always. The keys appear in the view in the order given here, so moving a line changes
// the output.
inline constexpr auto kModelRecord = describe<ModelProfileConfig>(
    "ModelProfileConfig",
    key<&ModelProfileConfig::account>("account", required),
    key<&ModelProfileConfig::model>("model", required),
    key<&ModelProfileConfig::display_name, when_set>("display_name"),
    key<&ModelProfileConfig::system_prompt, when_set>("system_prompt"),
    key<&ModelProfileConfig::supports_vision, when_set>("supports_vision"),
    key<&ModelProfileConfig::context_window, always, Usize>("context_window"),
    key<&ModelProfileConfig::max_tokens, when_set, Usize>("max_tokens"),
    key<&ModelProfileConfig::capable_model, when_set>("capable_model"),
    key<&ModelProfileConfig::note, when_set>("note"),
    key<&ModelProfileConfig::thinking_type, when_set>("thinking_type"),
    key<&ModelProfileConfig::thinking_keep, when_set>("thinking_keep"),
    key<&ModelProfileConfig::reasoning_history, when_set>("reasoning_history"),
    key<&ModelProfileConfig::reasoning_effort, when_set>("reasoning_effort"),
    key<&ModelProfileConfig::reasoning_effort_levels, when_set>("reasoning_effort_levels"),
    key<&ModelProfileConfig::thinking_enabled, when_set>("thinking_enabled"),
    key<&ModelProfileConfig::thinking_budget, when_set>("thinking_budget"),
    key<&ModelProfileConfig::retry_max_attempts, when_set>("retry_max_attempts"),
    key<&ModelProfileConfig::origin, when_set>("origin"),
    key<&ModelProfileConfig::rank, when_set>("rank"));

// --- [ui] ---

inline constexpr auto kKeybindingsRecord =
    describe<UiKeybindings>("UiKeybindings",
                            key<&UiKeybindings::newline, when_set>("newline"),
                            key<&UiKeybindings::question_edit, when_set>("question_edit"))
        .refusing_unknown();

// keybindings is always shown, so the rule that drops empty nested records does not reach it: with
// neither newline nor question_edit set, the view still has "keybindings": {}. cd_bookmarks is the
// opposite case and disappears while it equals the value in a default UiConfig.
inline constexpr auto kUiRecord = describe<UiConfig>(
    "UiConfig",
    key<&UiConfig::keybindings, always, Nested<kKeybindingsRecord>>("keybindings"),
    key<&UiConfig::theme, always, Word<&kUiThemeWords>>("theme"),
    key<&UiConfig::screen, always, Word<&kUiScreenWords>>("screen"),
    key<&UiConfig::mouse>("mouse"),
    key<&UiConfig::scrollbar, always, Word<&kUiScrollbarWords>>("scrollbar"),
    key<&UiConfig::auto_copy_code_blocks>("auto_copy_code_blocks"),
    key<&UiConfig::ai_session_naming>("ai_session_naming"),
    key<&UiConfig::terminal_status_glyph>("terminal_status_glyph"),
    key<&UiConfig::whats_new>("whats_new"),
    key<&UiConfig::recap>("recap"),
    key<&UiConfig::history_replay_max_rows>("history_replay_max_rows"),
    key<&UiConfig::truncate_resumed_history>("truncate_resumed_history"),
    key<&UiConfig::brand_name>("brand_name"),
    key<&UiConfig::oauth_provider_name>("oauth_provider_name"),
    key<&UiConfig::mode_switch_key, always, Word<&kModeSwitchKeyWords>>("mode_switch_key"),
    key<&UiConfig::cd_bookmarks, unless_default>("cd_bookmarks"));

// --- [coding], [loop_config], [team], [subagent] ---

inline constexpr auto kCodingRecord =
    describe<CodingConfig>("CodingConfig",
                           key<&CodingConfig::max_rounds>("max_rounds"),
                           key<&CodingConfig::shell_guard_policy, always, ShellGuard>("shell_guard_policy"),
                           key<&CodingConfig::repeat_stop_rounds, when_set>("repeat_stop_rounds"));

// [coding] and [subagent] have a max_rounds key too, but each key is bound to the member of its
// own struct, so a change to one of them leaves the others alone.
inline constexpr auto kLoopRecord = describe<LoopConfig>("LoopConfig", key<&LoopConfig::max_rounds>("max_rounds"));

inline constexpr auto kTeamRecord =
    describe<TeamConfig>("TeamConfig", key<&TeamConfig::max_members, always, Usize>("max_members"));

// Describes one element of the subagent's external list. when_set asks only whether a value is
// present, not what it is: a timeout_secs set to 0 is still shown as 0, while an unset one has no
// key.
inline constexpr auto kExternalRecord = describe<ExternalSubagentConfig>(
    "ExternalSubagentConfig",
    key<&ExternalSubagentConfig::name>("name", required),
    key<&ExternalSubagentConfig::kind>("kind", required),
    key<&ExternalSubagentConfig::model, when_set>("model"),
    key<&ExternalSubagentConfig::permission, when_set>("permission"),
    key<&ExternalSubagentConfig::allow_dangerous>("allow_dangerous"),
    key<&ExternalSubagentConfig::timeout_secs, when_set>("timeout_secs"),
    key<&ExternalSubagentConfig::enabled>("enabled"));

// external is compared as a whole list with the one in a default SubAgentConfig and left out if
// equal. Otherwise each element is shown through kExternalRecord, in list order, which is why that
// record has to be defined first.
inline constexpr auto kSubagentRecord = describe<SubAgentConfig>(
    "SubAgentConfig",
    key<&SubAgentConfig::max_concurrent, always, Usize>("max_concurrent"),
    key<&SubAgentConfig::max_rounds>("max_rounds"),
    key<&SubAgentConfig::codex>("codex"),
    key<&SubAgentConfig::claude>("claude"),
    key<&SubAgentConfig::external, unless_default, RecordList<kExternalRecord>>("external"));

// --- [tools] ---

inline constexpr auto kTodoRecord =
    describe<TodoToolConfig>("TodoToolConfig",
                             key<&TodoToolConfig::enabled>("enabled"),
                             key<&TodoToolConfig::eager, always, Word<&kTodoEagerWords>>("eager"));

inline constexpr auto kVerrowRecord =
    describe<VerrowToolConfig>("VerrowToolConfig",
                               key<&VerrowToolConfig::enabled>("enabled"),
                               key<&VerrowToolConfig::tool_search>("tool_search"));

// An unset threshold makes this record's view an empty object, and kToolsRecord, which shows
// output unless_default, then drops the section altogether. A threshold set to 4096 gives
// "output": {"threshold_bytes": 4096}.
inline constexpr auto kOutputRecord = describe<OutputToolConfig>(
    "OutputToolConfig", key<&OutputToolConfig::threshold_bytes, when_set, Usize>("threshold_bytes"));

// always counts only once the parent has decided to show the section: kToolsRecord leaves mcp out
// while it equals its default, and tool_search goes with it.
inline constexpr auto kMcpRecord = describe<McpToolConfig>(
    "McpToolConfig", key<&McpToolConfig::tool_search, always, Word<&kAutoOnOffWords>>("tool_search"));

// Left out of the view as one unit while it equals its default. When any compared field differs,
// the section appears, and max_entries is then written even if it still has its default value.
inline constexpr auto kSearchRecord = describe<SearchToolConfig>(
    "SearchToolConfig",
    key<&SearchToolConfig::respect_gitignore>("respect_gitignore"),
    key<&SearchToolConfig::include_hidden>("include_hidden"),
    key<&SearchToolConfig::follow_symlinks>("follow_symlinks"),
    key<&SearchToolConfig::timeout_secs>("timeout_secs"),
    key<&SearchToolConfig::max_entries, always, Usize>("max_entries"));

inline constexpr auto kToolsRecord = describe<ToolsConfig>(
    "ToolsConfig",
    key<&ToolsConfig::todo, always, Nested<kTodoRecord>>("todo"),
    key<&ToolsConfig::verrow, always, Nested<kVerrowRecord>>("verrow"),
    key<&ToolsConfig::output, unless_default, Nested<kOutputRecord>>("output"),
    key<&ToolsConfig::mcp, unless_default, Nested<kMcpRecord>>("mcp"),
    key<&ToolsConfig::search, unless_default, Nested<kSearchRecord>>("search"));

// --- [permissions], [plugin], [web_search], [skills], [compaction], [modes], [goal] ---

inline constexpr auto kPermissionsRecord = describe<PermissionsConfig>(
    "PermissionsConfig",
    key<&PermissionsConfig::automation_approval, unless_default, Word<&kAutomationApprovalWords>>("automation_approval"),
    key<&PermissionsConfig::default_mode, when_set, Word<&kPermissionModeWords>>("default_mode"),
    key<&PermissionsConfig::allow, unless_default>("allow"),
    key<&PermissionsConfig::deny, unless_default>("deny"));

inline constexpr auto kPluginRecord = describe<PluginConfig>(
    "PluginConfig",
    key<&PluginConfig::auto_install_default_skills>("auto_install_default_skills"),
    key<&PluginConfig::auto_update_marketplaces>("auto_update_marketplaces"));

// api_key is when_set so that a search without a key shows no entry; with always, an unset key
// would be written as null.
inline constexpr auto kWebSearchRecord =
    describe<WebSearchConfig>("WebSearchConfig",
                              key<&WebSearchConfig::provider>("provider"),
                              key<&WebSearchConfig::api_key, when_set>("api_key"));

inline constexpr auto kSkillsRecord =
    describe<SkillsConfig>("SkillsConfig", key<&SkillsConfig::extra_dirs>("extra_dirs"));

// The limit is guarded on both sides: NonzeroU32 gives 1 as the lowest value to read, and
// when_positive keeps a 0 that got into the field some other way out of the view. With token_limit
// 0 this record's view is {}, and the root, which shows compaction unless_default, drops the empty
// object even though 0 differs from an unset limit. With 50000 the view has "compaction":
// {"token_limit": 50000}.
inline constexpr auto kCompactionRecord =
    describe<CompactionConfig>("CompactionConfig",
                               key<&CompactionConfig::token_limit, when_positive, NonzeroU32>("token_limit"))
        .refusing_unknown();

// Both keys are when_set, so a binding with neither of them has the view {}. kModesRecord relies
// on that to leave the mode out.
inline constexpr auto kBindingRecord =
    describe<ModeModelBinding>("ModeModelBinding",
                               key<&ModeModelBinding::model, when_set>("model"),
                               key<&ModeModelBinding::reasoning_effort, when_set>("reasoning_effort"))
        .refusing_unknown();

// Omission works from the inside out: an empty binding drops its mode, and if both modes are
// dropped the root drops modes as well. With only the plan model set, to "a" for example, the view
// has "modes": {"plan": {"model": "a"}} and no build key.
inline constexpr auto kModesRecord =
    describe<ModeModels>("ModeModels",
                         key<&ModeModels::plan, unless_default, Nested<kBindingRecord>>("plan"),
                         key<&ModeModels::build, unless_default, Nested<kBindingRecord>>("build"))
        .refusing_unknown();

// max_attempts and max_elapsed_secs also occur one level up in kRecoveryRecord. They are separate
// members there, and neither pair stands in for the other in the view.
inline constexpr auto kLongWaitRecord = describe<GoalLongWaitConfig>(
    "GoalLongWaitConfig",
    key<&GoalLongWaitConfig::max_attempts>("max_attempts"),
    key<&GoalLongWaitConfig::max_elapsed_secs>("max_elapsed_secs"),
    key<&GoalLongWaitConfig::interval_secs>("interval_secs")).refusing_unknown();

// long_wait has to be an optional, which when_set checks at compile time. Only its presence
// matters: once set, it is shown as an object even if its fields all have their default values,
// because the comparison with a default belongs to unless_default alone.
inline constexpr auto kRecoveryRecord = describe<GoalRecoveryConfig>(
    "GoalRecoveryConfig",
    key<&GoalRecoveryConfig::long_wait, when_set, Nested<kLongWaitRecord>>("long_wait"),
    key<&GoalRecoveryConfig::max_attempts>("max_attempts"),
    key<&GoalRecoveryConfig::max_elapsed_secs>("max_elapsed_secs"),
    key<&GoalRecoveryConfig::base_delay_secs>("base_delay_secs"),
    key<&GoalRecoveryConfig::max_delay_secs>("max_delay_secs"),
    key<&GoalRecoveryConfig::evaluator_max_attempts>("evaluator_max_attempts"),
    key<&GoalRecoveryConfig::evaluator_timeout_secs>("evaluator_timeout_secs")).refusing_unknown();

// recovery is always shown inside goal, but goal itself is unless_default at the root, so an
// untouched goal configuration leaves no trace in the view.
inline constexpr auto kGoalRecord =
    describe<GoalConfig>("GoalConfig", key<&GoalConfig::recovery, always, Nested<kRecoveryRecord>>("recovery"));

// --- Written by hand with their comment blocks, never part of the view ---

// Written as an array, [telemetry] needs both elements although both keys are optional.
inline constexpr auto kTelemetryRecord = describe<TelemetryConfig>(
    "TelemetryConfig",
    key<&TelemetryConfig::enabled, hidden>("enabled", Need::in_array),
    key<&TelemetryConfig::endpoint, hidden>("endpoint", Need::in_array));

// For a hidden key show_key compiles to nothing, so these fields need no form that view_value
// could handle. The root hides the whole section as well; marking the keys here keeps them out
// even if this record is viewed by itself, which then gives {}.
inline constexpr auto kNotificationsRecord = describe<NotificationConfig>(
    "NotificationConfig",
    key<&NotificationConfig::enabled, hidden>("enabled"),
    key<&NotificationConfig::min_duration_secs, hidden>("min_duration_secs"),
    key<&NotificationConfig::terminal, hidden>("terminal"),
    key<&NotificationConfig::system, hidden>("system"),
    key<&NotificationConfig::bell, hidden>("bell"),
    key<&NotificationConfig::background_only, hidden>("background_only"));

// The root does not nest this record: it names read_datalog as the reader of the datalog key. When
// a key is added here, look at that function too, since the root's entry does not pick up the
// change by itself.
inline constexpr auto kDatalogRecord =
    describe<DatalogConfig>("DatalogConfig",
                            key<&DatalogConfig::enabled, hidden>("enabled"),
                            key<&DatalogConfig::dir, hidden>("dir"));

// mode uses the Enum kind, as language and offline_mode do at the root, where most worded keys use
// Word. hidden still has to be written before it, because the kind comes third.
inline constexpr auto kProxyRecord = describe<ProxyConfig>(
    "ProxyConfig",
    key<&ProxyConfig::mode, hidden, Enum<&kProxyModeWords>>("mode"),
    key<&ProxyConfig::http, hidden>("http"),
    key<&ProxyConfig::https, hidden>("https"),
    key<&ProxyConfig::all, hidden>("all"),
    key<&ProxyConfig::no_proxy, hidden>("no_proxy"));

// Takes kProxyRecord as a template argument, so it has to follow that definition. The same holds
// for each record that nests another, which is why the innermost records come first and the root
// last.
inline constexpr auto kNetworkRecord =
    describe<NetworkConfig>("NetworkConfig",
                            key<&NetworkConfig::proxy, hidden, Nested<kProxyRecord>>("proxy"),
                            key<&NetworkConfig::upstream_retry_max_attempts, hidden>("upstream_retry_max_attempts"));

// --- [lsp] ---

inline constexpr auto kFeaturesRecord = describe<LspFeatures>(
    "LspFeatures",
    key<&LspFeatures::definition, always, Word<&kLspModeWords>>("definition"),
    key<&LspFeatures::references, always, Word<&kLspModeWords>>("references"),
    key<&LspFeatures::hover, always, Word<&kLspModeWords>>("hover"),
    key<&LspFeatures::diagnostics, always, Word<&kLspModeWords>>("diagnostics"),
    key<&LspFeatures::document_symbols, always, Word<&kLspModeWords>>("document_symbols")).refusing_unknown();

// The same keys inside a server entry, each read as a server's mode.
inline constexpr auto kServerFeaturesRecord = describe<LspFeatures>(
    "LspFeatures",
    key<&LspFeatures::definition, always, ServerMode>("definition"),
    key<&LspFeatures::references, always, ServerMode>("references"),
    key<&LspFeatures::hover, always, ServerMode>("hover"),
    key<&LspFeatures::diagnostics, always, ServerMode>("diagnostics"),
    key<&LspFeatures::document_symbols, always, ServerMode>("document_symbols")).refusing_unknown();

// Pairs a described record with a reader of its own: the view goes through the description, while
// reading goes to read_server_features.
struct ServerFeatures {
    // Having this member makes view_value pass the features to record_view. Since ServerMode
    // writes the same words as the section-wide kind and the keys have the same names and order, a
    // server's features look just like those of kFeaturesRecord.
    static constexpr const auto* description = &kServerFeaturesRecord;
    template <class T>
    static T read(const Value& v, const Ctx& c) { return read_server_features(v, c); }
};

// The two files are of kind Path, so their view throws BadPath when a path is not UTF-8. Nothing
// in record_view catches it: one such path ends the whole view, not just its own key. init_options
// and settings go through the JsonOption overload of custom_view.
inline constexpr auto kServerOptionsRecord = describe<LspServerOptions>(
    "LspServerOptions",
    key<&LspServerOptions::disabled>("disabled"),
    key<&LspServerOptions::retry_attempts>("retry_attempts"),
    key<&LspServerOptions::retry_interval_ms>("retry_interval_ms"),
    key<&LspServerOptions::init_options_mode, always, ServerMode>("init_options_mode"),
    key<&LspServerOptions::init_options_file, always, Path>("init_options_file"),
    key<&LspServerOptions::init_options, always, JsonOption>("init_options"),
    key<&LspServerOptions::settings_file, always, Path>("settings_file"),
    key<&LspServerOptions::settings, always, JsonOption>("settings"),
    key<&LspServerOptions::features, always, ServerFeatures>("features"));

// The two ide paths are when_set, so an unset one is skipped before the UTF-8 check and can't make
// the view fail. features here are the section-wide modes, read by the stricter kind; the modes of
// a single server lie inside servers, which is handed to custom_view whole.
inline constexpr auto kLspRecord = describe<LspConfig>(
    "LspConfig",
    key<&LspConfig::ide_discovery_dir, when_set, Path>("ide_discovery_dir"),
    key<&LspConfig::ide_connection_file, when_set, Path>("ide_connection_file"),
    key<&LspConfig::enabled>("enabled"),
    key<&LspConfig::auto_detect>("auto_detect"),
    key<&LspConfig::features, always, Nested<kFeaturesRecord>>("features"),
    key<&LspConfig::trace, always, Word<&kLspTraceLevelWords>>("trace"),
    key<&LspConfig::servers, always, LspServers>("servers"),
    key<&LspConfig::diagnostics_settle_delay_ms>("diagnostics_settle_delay_ms"));

// --- The root ---

inline constexpr auto kConfigRecord = describe<Config>(
    "Config",
    key<&Config::modes, unless_default, Nested<kModesRecord>>("modes"),
    key<&Config::compaction, unless_default, Nested<kCompactionRecord>>("compaction"),
    key<&Config::skills, always, Nested<kSkillsRecord>>("skills"),
    key<&Config::default_provider>("default_provider"),
    key<&Config::evaluator_provider, when_set>("evaluator_provider"),
    key<&Config::goal, unless_default, Nested<kGoalRecord>>("goal"),
    key<&Config::default_workdir, always, Path>("default_workdir"),
    key<&Config::providers, always, NamedMap<kProviderRecord>>("providers"),
    key<&Config::provider_accounts, unless_default, NamedMap<kAccountRecord>>("provider_accounts"),
    key<&Config::models, unless_default, NamedMap<kModelRecord>>("models"),
    key<&Config::default_model, when_set>("default_model"),
    key<&Config::datalog, hidden, ReadBy<read_datalog>>("datalog"),
    key<&Config::notifications, hidden, Nested<kNotificationsRecord>>("notifications"),
    key<&Config::network, hidden, Nested<kNetworkRecord>>("network"),
    key<&Config::auto_update>("auto_update"),
    key<&Config::telemetry, hidden, Nested<kTelemetryRecord>>("telemetry"),
    key<&Config::lsp, always, Nested<kLspRecord>>("lsp"),
    key<&Config::subagent, always, Nested<kSubagentRecord>>("subagent"),
    key<&Config::team, always, Nested<kTeamRecord>>("team"),
    key<&Config::loop_config, always, Nested<kLoopRecord>>("loop_config"),
    key<&Config::coding, always, Nested<kCodingRecord>>("coding"),
    key<&Config::tools, always, Nested<kToolsRecord>>("tools"),
    key<&Config::permissions, unless_default, Nested<kPermissionsRecord>>("permissions"),
    key<&Config::vision_preprocessor_provider, when_set>("vision_preprocessor_provider"),
    key<&Config::language, always, Enum<&kUiLanguageWords>>("language"),
    key<&Config::init_prompt_file, when_set, Path>("init_prompt_file"),
    key<&Config::ui, always, Nested<kUiRecord>>("ui"),
    key<&Config::plugin, always, Nested<kPluginRecord>>("plugin"),
    key<&Config::web_search, always, Nested<kWebSearchRecord>>("web_search"),
    key<&Config::keep_interrupted_context>("keep_interrupted_context"),
    key<&Config::offline_mode, always, Enum<&kOfflineModeWords>>("offline_mode"),
    key<&Config::offline_note>("offline_note"));

}  // namespace quorvel::config::detail
