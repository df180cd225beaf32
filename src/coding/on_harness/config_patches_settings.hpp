// The resolved settings the configuration patches of the coding tree are built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "coding/runtime/runtime_limits.hpp"
#include "config/tools.hpp"
#include "kernel/request.hpp"

namespace quorvel::coding::on_harness {

enum class CredentialShellMode : std::uint8_t { off, default_, strict };

struct CodingPatchSettings {
    std::optional<std::uint64_t> output_artifact_threshold;
    std::string base_url;
    kernel::ChatOptions chat;  // only the effort, tokens, temperature and reasoning-loop guard are read
    std::optional<std::uint64_t> repeat_limit;
    std::optional<std::uint64_t> compaction_token_limit;
    std::optional<std::uint32_t> retry_count;
    std::optional<std::uint32_t> attempt_count;
    std::chrono::milliseconds stream_idle_timeout{std::chrono::seconds(runtime::kDefaultStreamTimeoutSecs)};
    std::chrono::milliseconds first_content_timeout{std::chrono::seconds(runtime::kMinFirstTokenTimeoutSecs)};
    std::uint64_t question_timeout_secs = 300;
    config::SearchToolConfig search;
    std::optional<runtime::ToolLoopThresholds> loop_guard;  // none: the guard is off
    std::uint32_t max_rounds = 0;                            // 0: no turn round budget
    float compaction_threshold = runtime::kRuntimeFixedRatio;
    bool vision = false;
    bool builtin_tool_search = true;
    bool checkpoint = false;
    // `keep_interrupted_context`: off makes the agent loop undo what a cancelled turn did.
    bool keep_interrupted_context = true;
    config::McpToolSearch mcp_tool_search = config::McpToolSearch::on;
    CredentialShellMode credential_shell = CredentialShellMode::default_;
    std::optional<std::string> web_search_provider;
    std::optional<std::string> session_naming_env;  // QUORVEL_AI_SESSION_NAMING as the start saw it
};

}  // namespace quorvel::coding::on_harness
