// The catalogue of the 45 editable settings: keys, kinds, labels in both languages, search words.
#include "config/settings.hpp"

namespace quorvel::config::settings {
namespace catalog_data {

using sv = std::string_view;
using enum SettingKind;

// Builds the table that drives the editable settings, as data without behaviour. Word lists for
// choices and search come first, then small constexpr builders that fill one entry per kind, and
// finally SETTINGS, which is made with them. An entry does not copy its lists: it holds spans that
// point at the arrays here, so those arrays must keep static storage. Lookup, validation and
// display are declared in the header and take their keys, ranges and choices from these entries.
constexpr sv kModes[] = {"build", "plan", "accept-edits", "auto"};
constexpr sv kApproval[] = {"always", "inherit"};
// The same three words in the same order as kAutoOnOffWords in config/tools.hpp; a word added on
// one side needs its partner on the other, or the panel and the enum disagree.
constexpr sv kAutoOnOff[] = {"auto", "on", "off"};
// Mirrors kTodoEagerWords in config/tools.hpp and has to change along with it.
constexpr sv kEager[] = {"auto", "preferred", "always"};
constexpr sv kGuard[] = {"prompt", "strict", "off"};
// Shared by subagent.codex and subagent.claude. "off" must stay in the list because it is the
// default of both (kDefaultDelegateMode).
constexpr sv kDelegate[] = {"off", "read-only", "accept-edits", "auto"};
constexpr sv kScrollbar[] = {"auto", "always", "hidden"};
constexpr sv kTheme[] = {"auto", "dark", "light"};
constexpr sv kSwitchKey[] = {"shift_tab", "tab"};
constexpr sv kLanguage[] = {"auto", "en", "zh_CN"};

// The number in a kwN name is the zero-based position of its entry in SETTINGS: kw20 belongs to
// entry 20, network.upstream_retry_max_attempts. Positions that share a list have no number of
// their own, which explains the jump from kw4 to kw10. Inserting an entry in the middle shifts
// this correspondence, though the code does not depend on it.
constexpr sv kw0[] = {"mode", "permissions", "模式", "权限"};
constexpr sv kw1[] = {"schedule", "automation", "定时任务", "自动化"};
constexpr sv kw2[] = {"context", "compact", "上下文"};
constexpr sv kw3[] = {"upgrade"};
constexpr sv kw4[] = {"cancel", "undo"};
// Serves the five tools.search entries, positions 5 to 9.
constexpr sv kwSearch[] = {"search", "glob", "grep"};
constexpr sv kw10[] = {"lazy", "defer", "schema"};
constexpr sv kw11[] = {"task list"};
constexpr sv kw12[] = {"lazy", "schema", "builtin_search"};
constexpr sv kw13[] = {"verrow", "REST"};
constexpr sv kw14[] = {"plan", "always"};
constexpr sv kw15[] = {"rounds"};
constexpr sv kw16[] = {"安全", "凭据", "credential", "shell"};
constexpr sv kw17[] = {"codex", "外部", "external"};
constexpr sv kw18[] = {"claude", "cc", "外部", "external"};
constexpr sv kw19[] = {"loop"};
// Words may be ones that neither key nor labels contain: "503" can lead to the retry setting only
// through this list.
constexpr sv kw20[] = {"retry", "重试", "断流", "503", "gateway", "中转", "backoff"};
constexpr sv kwAgent[] = {"task", "agent"};
constexpr sv kw23[] = {"team", "agent"};
constexpr sv kw24[] = {"scrollbar", "滚动条"};
constexpr sv kw25[] = {"selection", "copy", "select", "拖动", "选中", "复制", "鼠标"};
constexpr sv kw26[] = {"dark", "light"};
constexpr sv kw27[] = {"keybindings", "newline", "shortcut", "换行", "快捷键"};
constexpr sv kw28[] = {"question", "edit", "shortcut", "选项", "编辑", "快捷键"};
constexpr sv kw29[] = {"tab", "shift", "shift+tab", "键位", "补全", "harmony", "鸿蒙"};
constexpr sv kw30[] = {"clipboard"};
constexpr sv kw31[] = {"title"};
constexpr sv kw32[] = {"tab", "title"};
constexpr sv kw33[] = {"recap", "summary", "回顾", "总结"};
constexpr sv kw34[] = {"changelog", "release notes", "更新日志", "新功能"};
constexpr sv kw35[] = {"resume", "history", "replay", "完整展示"};
constexpr sv kw36[] = {"notify"};
constexpr sv kw37[] = {"sound"};
constexpr sv kw38[] = {"debug", "log"};
constexpr sv kw39[] = {"metrics"};
constexpr sv kwLsp[] = {"language server"};
constexpr sv kw42[] = {"plugin"};
constexpr sv kw43[] = {"locale", "中文", "english"};
constexpr sv kw44[] = {"agents", "AGENTS.md", "初始化"};

// Leaves min and max at 0 and choices empty, as those fields carry meaning only for integer and
// choice entries. The trailing underscore keeps the name apart from the enumerator `flag`, which
// `using enum` brings into this scope.
constexpr SettingSpec flag_(sv key, sv en, sv zh, std::span<const sv> kw, std::uint8_t group) {
    return {flag, key, en, zh, kw, group, 0, 0, {}};
}
// Both bounds are allowed values, as in "value must be between {min} and {max}". A minimum of 0
// therefore admits 0 itself, which subagent.max_rounds needs because 0 means no cap there.
constexpr SettingSpec int_(sv key, sv en, sv zh, std::span<const sv> kw, std::uint8_t group, std::int64_t min,
                           std::int64_t max) {
    return {integer, key, en, zh, kw, group, min, max, {}};
}
// `choices` must be one of the arrays above or another array of static storage; a temporary list
// would leave the span dangling.
constexpr SettingSpec choice_(sv key, sv en, sv zh, std::span<const sv> kw, std::uint8_t group,
                              std::span<const sv> choices) {
    return {choice, key, en, zh, kw, group, 0, 0, choices};
}
constexpr SettingSpec text_(sv key, sv en, sv zh, std::span<const sv> kw, std::uint8_t group) {
    return {text, key, en, zh, kw, group, 0, 0, {}};
}

}  // namespace catalog_data

using namespace catalog_data;

// External linkage comes from the extern declaration in the header; without that include a
// namespace-scope const would be private to this file. kSettingCount must match the number of
// entries: one too many fails to compile, but one too few compiles and leaves a trailing entry
// with an empty key and kind `flag`. All initialisers are constants, so the table is ready before
// dynamic initialisation starts elsewhere. telemetry.enabled is written out by hand as the single
// auto_flag entry; its config field is an optional bool, with unset as a third state.
const std::array<SettingSpec, kSettingCount> SETTINGS{{
    choice_("permissions.default_mode", "Default execution mode (new runtime)", "默认执行模式（下次启动生效）", kw0, 4, kModes),
    choice_("permissions.automation_approval", "Schedule change approval (inherit: no prompt only in Auto)",
            "定时任务变更审批（inherit 仅在 auto 下免确认）", kw1, 3, kApproval),
    int_("compaction.token_limit", "Automatic compaction token budget", "自动压缩 token 预算", kw2, 2, 1, 4294967295),
    flag_("auto_update", "Auto update", "自动更新", kw3, 4),
    flag_("keep_interrupted_context", "Keep interrupted context", "保留中断上下文", kw4, 2),
    flag_("tools.search.respect_gitignore", "Respect search ignore rules", "搜索遵守忽略规则", kwSearch, 3),
    flag_("tools.search.include_hidden", "Search hidden files", "搜索隐藏文件", kwSearch, 3),
    flag_("tools.search.follow_symlinks", "Follow directory links in search", "搜索跟随目录链接", kwSearch, 3),
    int_("tools.search.timeout_secs", "Search time limit (seconds)", "搜索超时（秒）", kwSearch, 3, 1, 300),
    int_("tools.search.max_entries", "Search entry limit", "搜索扫描数量上限", kwSearch, 3, 1, 1000000),
    choice_("tools.mcp.tool_search", "MCP tool schema search", "MCP 工具 schema 按需加载", kw10, 3, kAutoOnOff),
    flag_("tools.todo.enabled", "Todo tool", "Todo 工具", kw11, 3),
    flag_("tools.verrow.tool_search", "Verrow tool schema search", "Verrow 工具 schema 按需加载", kw12, 3),
    flag_("tools.verrow.enabled", "Verrow tools", "Verrow 工具", kw13, 3),
    choice_("tools.todo.eager", "Todo eagerness", "Todo 积极度", kw14, 2, kEager),
    int_("coding.max_rounds", "Turn max rounds", "单回合最大轮数", kw15, 2, 0, 10000),
    choice_("coding.shell_guard_policy", "Shell safety policy", "Shell 安全策略", kw16, 3, kGuard),
    choice_("subagent.codex", "Codex subagent", "Codex 子代理", kw17, 4, kDelegate),
    choice_("subagent.claude", "Claude Code subagent", "Claude Code 子代理", kw18, 4, kDelegate),
    int_("loop_config.max_rounds", "Loop max rounds", "循环最大轮数", kw19, 1, 0, 10000),
    int_("network.upstream_retry_max_attempts", "Provider retry attempts", "上游重试次数", kw20, 2, 0, 20),
    int_("subagent.max_concurrent", "Concurrent subagents", "并发子代理数", kwAgent, 3, 1, 64),
    int_("subagent.max_rounds", "Subagent max rounds", "子代理最大轮数", kwAgent, 3, 0, 10000),
    int_("team.max_members", "Team members", "团队成员数", kw23, 3, 1, 64),
    choice_("ui.scrollbar", "Conversation scrollbar", "会话滚动条", kw24, 4, kScrollbar),
    flag_("ui.mouse", "Mouse (off = terminal selection, no in-app wheel/clicks)", "鼠标(关=交还终端选择,失去应内滚轮/点击)", kw25, 4),
    choice_("ui.theme", "Theme", "主题", kw26, 4, kTheme),
    text_("ui.keybindings.newline", "Keyboard shortcuts / Newline", "快捷键 / 换行", kw27, 0),
    text_("ui.keybindings.question_edit", "Keyboard shortcuts / Edit question option", "快捷键 / 编辑问题选项", kw28, 0),
    choice_("ui.mode_switch_key", "Mode switch key", "模式切换键", kw29, 0, kSwitchKey),
    flag_("ui.auto_copy_code_blocks", "Copy code blocks", "自动复制代码块", kw30, 4),
    flag_("ui.ai_session_naming", "AI session naming", "AI 会话命名", kw31, 2),
    flag_("ui.terminal_status_glyph", "Terminal status glyph", "终端状态图标", kw32, 0),
    flag_("ui.recap", "Recap after a long or unwatched turn", "回合结束后的进度回顾(recap)", kw33, 0),
    flag_("ui.whats_new", "Tell what's new after an upgrade", "升级后提示更新内容", kw34, 4),
    flag_("ui.truncate_resumed_history", "Truncate resumed history", "恢复历史截断", kw35, 0),
    flag_("notifications.enabled", "Notifications", "完成通知", kw36, 1),
    flag_("notifications.bell", "Notification bell", "通知铃声", kw37, 1),
    flag_("datalog.enabled", "Datalog", "调用日志", kw38, 3),
    {SettingKind::auto_flag, "telemetry.enabled", "Telemetry", "遥测", kw39, 4, 0, 0, {}},
    flag_("lsp.enabled", "LSP code intelligence", "LSP 代码智能", kwLsp, 3),
    flag_("lsp.auto_detect", "Auto-detect LSP", "自动检测 LSP", kwLsp, 3),
    flag_("plugin.auto_update_marketplaces", "Update plugin marketplaces", "更新插件市场", kw42, 4),
    choice_("language", "Language", "语言", kw43, 0, kLanguage),
    text_("init_prompt_file", "Custom /init prompt file", "自定义 /init 提示词文件", kw44, 1),
}};

}  // namespace quorvel::config::settings
