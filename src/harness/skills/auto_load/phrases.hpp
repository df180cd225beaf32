// The fixed phrase tables that decide whether a prompt reads like a debugging request.
#pragma once

#include <array>
#include <string_view>

namespace quorvel::harness::skills::auto_load::phrases {

using namespace std::string_view_literals;

// Anywhere in the prompt: the person does not want a skill loaded.
inline constexpr std::array kOptOut = {
    "[no-auto-skills]"sv, "不要用skill"sv,   "不要用 skill"sv,    "不要使用skill"sv,   "不要使用 skill"sv, "不要加载技能"sv,
    "不要使用技能"sv,     "不要用技能"sv,    "不要调用技能"sv,    "不要调用skill"sv,   "不要调用 skill"sv, "不用技能"sv,
    "不使用技能"sv,       "do not use skill"sv, "don't use skill"sv, "without skill"sv,
};

// Removed from the start, in this order, each at most once.
inline constexpr std::array kCourtesyPrefixes = {"请帮我"sv, "帮我"sv, "请"sv, "please "sv, "could you "sv, "can you "sv};

// At the start (after the courtesy prefixes): a simple task, unless "后" or "之后" follows.
inline constexpr std::array kSimpleOpenings = {
    "翻译"sv,       "总结"sv,       "格式化"sv,  "重命名"sv,  "改名"sv,
    "生成发布日志"sv, "translate "sv, "summarize "sv, "format "sv, "rename "sv, "write release notes"sv,
};

// Contained; an ASCII entry counts only after a character that is not a letter, digit or '_'.
inline constexpr std::array kIntentWords = {"修复"sv, "排查"sv, "调试"sv,         "查原因"sv,
                                            "定位"sv, "fix "sv, "investigate "sv, "diagnose "sv};

inline constexpr std::array kDocumentationOnly = {
    "错别字"sv,   "typo"sv,     "仅修改文案"sv,       "只改文案"sv,          "只改注释"sv,
    "comment only"sv, "修复文档"sv, "修正文档"sv,       "fix documentation"sv, "fix this documentation"sv,
    "fix the documentation"sv, "fix docs"sv,
};

inline constexpr std::array kSimpleWords = {
    "翻译"sv,      "总结"sv,        "格式化"sv,      "重命名"sv,      "改名"sv,
    "写文档"sv,    "发布日志"sv,    "translate"sv,   "summarize"sv,   "format only"sv,
    "formatting only"sv, "rename"sv, "write docs"sv,
};

inline constexpr std::array kFailureEvidence = {
    "测试失败"sv,   "编译失败"sv,    "运行报错"sv,        "test failed"sv, "tests failed"sv,
    "test is failing"sv, "failing test"sv, "build failed"sv, "panic:"sv,      "traceback"sv,
};

inline constexpr std::array kBugWords = {
    "报错"sv, "bug"sv,   "故障"sv,  "错误"sv,  "不生效"sv, "没生效"sv,   "失败"sv,  "算错"sv,      "不对"sv,
    "卡住"sv, "崩溃"sv,  "闪退"sv,  "crash"sv, "regression"sv, "wrong"sv, "error"sv, "exception"sv, "fails"sv,
};

inline constexpr std::array kHelpQuestions = {"是不是"sv,  "为什么"sv, "怎么会"sv,       "帮我查"sv,   "帮我看看"sv,
                                              "请检查"sv, "why "sv,   "please check"sv, "help me"sv};

// Contained in a skill's lower-cased description: the skill is about debugging.
inline constexpr std::array kDebuggingDescription = {"debug"sv, "bug"sv, "test fail"sv, "调试"sv, "故障"sv};

}  // namespace quorvel::harness::skills::auto_load::phrases
