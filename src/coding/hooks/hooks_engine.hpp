// A session's hooks behind one interface: the hooks of a moment for a tool, one hook run, the
// session-start, prompt and stop runs, and the trust check of a plugin's hook. The record-built
// engine runs real commands; loading hooks files and plugin trust belong to the plugins subsystem.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "coding/hooks/hook_records.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::coding::parts {

struct HooksEngine {
    virtual ~HooksEngine() = default;

    // True when it holds at least one hook of any moment.
    virtual bool has_hooks() const = 0;
    // What hooks are told as `session_id` and `cwd`.
    virtual std::string session_id() const = 0;
    virtual std::filesystem::path working_dir() const = 0;
    // The hooks of `event` whose matcher fits `tool_name`, in their order.
    virtual std::vector<cc_hooks::HookSpec> hooks_for(cc_hooks::HookEvent event, std::string_view tool_name) const = 0;
    // Runs one hook's command with `input` on its standard input (no trust check).
    virtual async::Task<cc_hooks::HookOutput> run_hook(const cc_hooks::HookSpec& hook, std::string input) = 0;
    // The trust check of a plugin's hook: none when it may run, else why not.
    virtual async::Task<std::optional<std::string>> verify_plugin_hook(const cc_hooks::HookSpec& hook) = 0;
    // The SessionStart hooks; the context texts they returned.
    virtual async::Task<std::vector<std::string>> run_session_start() = 0;
    // The UserPromptSubmit hooks; the reason when they block the prompt.
    virtual async::Task<std::optional<std::string>> run_user_prompt_submit(std::string prompt) = 0;
    // The Stop hooks, or the StopFailure hooks after a provider or internal error.
    virtual async::Task<void> run_stop(cc_hooks::StopKind kind) = 0;
};

}  // namespace quorvel::coding::parts

namespace quorvel::coding::cc_hooks {

inline constexpr std::string_view kPromptBlocked = "prompt blocked by hook";
inline constexpr std::string_view kVerificationTimedOut = "plugin verification timed out; hook was not executed";

// Checks a plugin hook's trust; none when it may run, else the error.
using PluginVerifier = std::function<async::Task<std::optional<std::string>>(const HookSpec&)>;

struct EngineRecords {
    std::string session_id;
    std::filesystem::path working_dir;
    std::vector<HookSpec> hooks;
    // None: no plugin hook passes (nothing can vouch for it).
    PluginVerifier verify_plugin;
};

// An engine over hook records, running each hook's command through the shell launcher.
std::shared_ptr<parts::HooksEngine> engine_from_records(EngineRecords records);

// The engine of a session as the configuration names it: the hooks files and plugin hooks come
// with the plugins subsystem, so for now an engine without hooks.
std::shared_ptr<parts::HooksEngine> load_hooks_engine(const std::filesystem::path& working_dir,
                                                      const config::ProductDirs& dirs,
                                                      const std::optional<std::string>& session_id);

// The hooks of `event` fitting `tool_name` (an empty name: every hook of the event).
std::vector<HookSpec> select_hooks(const std::vector<HookSpec>& hooks, HookEvent event, std::string_view tool_name);

// One hook run: a plugin hook is verified first within its time limit; one that fails is answered
// as a block with the reason and exit code 2 and its command never starts.
async::Task<HookOutput> run_hook_checked(parts::HooksEngine& engine, const HookSpec& hook, std::string input);

}  // namespace quorvel::coding::cc_hooks
