// The rows that run the person's hooks around a coding turn: before and after each tool call, at
// the first step, on each new prompt and after the turn. `cc-hooks-host` binds the engine the
// runtime loaded; `cc-hooks` loads one itself from its configuration.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "coding/hooks/hooks_engine.hpp"
#include "kernel/stop_reason.hpp"
#include "config/product_dirs.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

// The configuration of `cc-hooks`.
struct CcHooksRow {
    std::string working_dir;
    std::optional<std::string> session_id;  // replaces the session id the engine reports to hooks

    static constexpr std::string_view kName = "CcHooksRow";
    template <class F>
    static void fields(F& f) {
        f.required("working_dir", &CcHooksRow::working_dir);
        f("session_id", &CcHooksRow::session_id);
    }
};

inline constexpr std::string_view kNobodyToAskHook = "hook asked for approval, nobody to ask: ";

using HooksLoader = std::function<std::shared_ptr<parts::HooksEngine>(
    const std::filesystem::path& working_dir, const config::ProductDirs& dirs, const std::optional<std::string>& session_id)>;

std::shared_ptr<plexus::Plugin> cc_hooks_host_row(std::shared_ptr<parts::HooksEngine> engine);
// What the stop hooks are told of a turn's end: provider and internal errors as they are, every
// other end as a normal stop.
cc_hooks::StopKind stop_hook_kind(kernel::StopReason reason);
std::shared_ptr<plexus::Plugin> cc_hooks_row(HooksLoader loader = cc_hooks::load_hooks_engine);

}  // namespace quorvel::coding::host_rows
