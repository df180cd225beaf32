// The records of the person's hooks: the moments they run at, one hook, a hook's answer and what
// one run of its command gave back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::coding::cc_hooks {

// In this order, with these indexes.
enum class HookEvent : std::uint8_t {
    PreToolUse = 0,
    PostToolUse = 1,
    PostToolUseFailure = 2,
    SessionStart = 3,
    SessionEnd = 4,
    UserPromptSubmit = 5,
    Stop = 6,
    StopFailure = 7,
};

// "PreToolUse", "PostToolUse", ...: the name hooks see as `hook_event_name`.
std::string_view hook_event_name(HookEvent event);

inline constexpr std::chrono::milliseconds kDefaultHookTimeout{60'000};

// One hook: a command run by bash at one moment, for the tools its matcher fits.
struct HookSpec {
    HookEvent event = HookEvent::PreToolUse;
    std::optional<std::string> matcher;  // absent, "" or "*": every tool
    std::string command;
    std::chrono::milliseconds timeout = kDefaultHookTimeout;
    // Set for a hook an installed plugin brings: its plugin's folder.
    std::optional<std::filesystem::path> plugin_root;
};

// A hook's standard output read as a decision. JSON values other than texts are kept as JSON text.
struct HookAnswer {
    std::optional<std::string> action;
    std::optional<std::string> decision;
    std::optional<std::string> reason;
    std::optional<std::string> args;  // JSON text
    std::optional<std::string> permission_decision;
    std::optional<std::string> permission_decision_reason;
    std::optional<std::string> updated_input;        // JSON text
    std::optional<std::string> updated_tool_output;  // a text as it is, anything else as JSON text
    std::optional<std::string> additional_context;

    bool operator==(const HookAnswer&) const = default;
};

// What one run of a hook's command gave back.
struct HookOutput {
    std::string out;
    std::string err;
    std::optional<int> exit_code;  // absent when it did not exit on its own
    bool timed_out = false;
    std::optional<std::string> failure;  // why it could not be started

    bool operator==(const HookOutput&) const = default;
};

// How a turn ended, for the hooks that run after it.
enum class StopKind : std::uint8_t { Stopped, ProviderError, InternalError };

}  // namespace quorvel::coding::cc_hooks
