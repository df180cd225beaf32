// Running one tool call of an agent through the tool-call chain, with reuse of confirmed results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancel.hpp"
#include "harness/session.hpp"
#include "harness/tool_call_chain.hpp"
#include "plexus/async.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::exec {

inline constexpr std::string_view kCancelledBeforeStart = "(cancelled before it started)";
inline constexpr std::string_view kNoToolCatalog = "no tool catalog is mounted";
inline constexpr std::string_view kReusedPrefix = "[Recovery: confirmed result reused; tool not executed again]\n";
inline constexpr std::size_t kMaxConfirmedCalls = 128;
inline constexpr std::uint64_t kMaxConfirmedBytes = 8388608;

kernel::ToolResult error_result(std::string call_id, std::string text);
// The error result of a call whose tool or handler threw: "tool `name` failed: <error>"; logged.
kernel::ToolResult failed_result(const kernel::ToolCall& call, std::string_view error);

// Runs the call through the visible tool-call handlers; every failure is an error result.
plexus::Async<kernel::ToolResult> run_tool_call(std::filesystem::path working_dir, ToolCallChain payload,
                                                plexus::Context ctx, async::CancelToken cancel);

// The chain's terminal: runs the tool as the handlers left the call. `slot`, when given, receives
// the executed call for the confirmed-call record.
struct OutcomeSlot;
plexus::Async<kernel::ToolResult> execute_tool_call(ToolCallChain payload, std::filesystem::path working_dir,
                                                    plexus::Context ctx, std::shared_ptr<OutcomeSlot> slot,
                                                    async::CancelToken cancel);

std::optional<kernel::ToolResult> reuse_confirmed_result(StreamRecoveryProgress& store, const Session& session,
                                                         const kernel::ToolHandle& tool,
                                                         const kernel::ToolCall& call,
                                                         const std::filesystem::path& working_dir);

// At most three enabled names close to the requested one (by the part after the last "__").
std::vector<std::string> similar_tool_names(std::string_view requested, const std::vector<std::string>& candidates);

std::optional<std::uint32_t> event_round(std::uint64_t turn, const SessionEvent& event);

}  // namespace quorvel::harness::exec
