// The built-in `/init` request texts, one per output language.
#pragma once

#include <string_view>

namespace quorvel::coding::host_rows {

// Supplies the text that `init_request_text` sends as the whole request, or as its first part when
// a custom prompt follows. The two literals are independent, so a rule changed in one must be
// changed by hand in the other. Both name the same instruction files in the same precedence order,
// which has to agree with the order in which the agent loads them. The pieces are joined with
// nothing between them: a line break exists just where `\n` is written, and a piece that stops in
// mid-sentence needs its trailing space.
inline constexpr std::string_view kInitPromptEn =
    "Analyze this repository and create (or improve) an `AGENTS.md` file at the project root that helps an AI "
    "coding agent work in this codebase.\n"
    "\n"
    "Explore first: identify the build system, the exact build / test / lint / format commands, the top-level "
    "directory layout and architecture, key conventions, and any NON-OBVIOUS gotchas a newcomer would trip on.\n"
    "\n"
    "Write the result with `write_file`, keeping it concise (~200-400 words), actionable, and focused on "
    "non-obvious, project-specific information — do NOT include generic advice like \"follow existing patterns\" "
    "or \"write tests\".\n"
    "\n"
    "IMPORTANT — pick the RIGHT file: check for an existing project instruction file in this precedence order — "
    "`.quorvel.md`, `AGENTS.md`, `CLAUDE.md`. If ONE already EXISTS, read it and improve THAT SAME file in place "
    "(it is the file the agent actually loads — writing a different filename would be shadowed and never take "
    "effect): preserve the useful content, fill gaps, and fix anything stale; do NOT wipe and rewrite it from "
    "scratch. Only if NONE of those files exists, create a new `AGENTS.md` at the project root.\n"
    "\n"
    "Include this maintenance rule in the generated instruction file: when project structure, build/test "
    "commands, architecture boundaries, development conventions, or other facts documented there change, update "
    "this instruction file in the same change. Replace stale statements with current facts instead of appending "
    "a history of each change. Keep current rules, commands, boundaries, and non-obvious gotchas in the "
    "instruction file; put detailed incident reports, benchmark tables, experimental transcripts, and completed "
    "migration stories in linked documentation. Read those documents only when relevant. The length target "
    "applies to newly generated guidance, not permission to discard existing user rules. For an existing long "
    "file, propose any relocation or removal and obtain explicit user approval before doing it; preserve all "
    "active requirements and their scope. Never silently summarize or truncate existing instructions to meet a "
    "size target.\n";

// Differs from the English text in more than language. It closes by asking for the file in
// Simplified Chinese, while the English one names no output language. It also breaks lines inside
// paragraphs, and it ends without `\n`. The separator added before a custom prompt starts with two
// line breaks, so one blank line precedes it here and two after the English text.
inline constexpr std::string_view kInitPromptZh =
    "分析当前代码仓库，并在项目根目录创建（或完善）`AGENTS.md`，帮助 AI 编程代理正确地在该项目中工作。\n"
    "\n"
    "先进行调研：识别构建系统，准确的构建、测试、检查和格式化命令，顶层目录与架构，关键开发约定，\n"
    "以及新参与者容易忽略的、项目特有的注意事项。\n"
    "\n"
    "使用 `write_file` 写入结果。内容保持简洁（约 200～400 字）、可执行，并聚焦于不明显的项目特有信息；\n"
    "不要写“遵循现有模式”“编写测试”之类通用建议。\n"
    "\n"
    "重要——选择正确的文件：按 `.quorvel.md`、`AGENTS.md`、`CLAUDE.md` 的优先顺序检查已有项目指令文件。\n"
    "如果其中一个已存在，先读取并原地完善同一个文件（代理实际加载的是该文件，另写其他文件会被遮蔽而不生效）；\n"
    "保留有用内容、补齐缺失信息并修正过期内容，不要清空后重写。仅当这些文件都不存在时，才在项目根目录创建\n"
    "新的 `AGENTS.md`。\n"
    "\n"
    "在生成的项目指令中加入以下维护规则：当项目结构、构建测试命令、架构边界、开发约定，或该指令文件中\n"
    "记录的其他事实发生变化时，必须在同一次改动中同步更新该指令文件；用当前事实替换过期表述，不要逐次追加变更历史。\n"
    "指令文件保留当前规则、命令、架构边界和非显然注意事项；详细事故复盘、性能对比表、实验过程和已完成迁移记录放到\n"
    "有链接的文档中，仅在任务相关时读取。篇幅目标用于新生成的指导内容，不代表可以丢弃用户已有规则。\n"
    "对已有长文件，迁移或删除内容前先提出方案并取得用户明确同意，保留所有有效要求及其作用域；\n"
    "不得为了满足篇幅目标而静默摘要或截断已有指令。最终文件使用简体中文编写。";

}  // namespace quorvel::coding::host_rows
