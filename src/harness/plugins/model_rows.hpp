// The rows that fill the `llm` seam (the configured model, an OpenAI-compatible endpoint, a
// scripted stand-in) and the scripted side-call model of `llm-utility`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::llm {

// What the rows read from outside the tree; the defaults are the process's own.
struct ModelRowEnv {
    const EnvSnapshot* env = nullptr;                     // null: the process environment
    std::function<void(std::string_view)> print_notice;  // null: standard error
};

std::shared_ptr<plexus::Plugin> quorvel_config_row(ModelRowEnv outside = {});
std::shared_ptr<plexus::Plugin> openai_compat_row(ModelRowEnv outside = {});
std::shared_ptr<plexus::Plugin> replay_row();
std::shared_ptr<plexus::Plugin> utility_replay_row();

// Where a description's window comes from.
inline constexpr std::string_view kWindowBuiltIn = "the built-in default, because this row states no `context_window`";
inline constexpr std::string_view kWindowStated = "stated on the `llm` row";
inline constexpr std::string_view kWindowFallback =
    "the adapter's fallback, because this row states no `context_window` — nothing in this tree knows what this "
    "model really holds";
inline constexpr std::string_view kWindowFromConfig = "from this model's `[models.*]` entry in that file";

// "Context window: N tokens (source). Auto-compaction fires as a fraction of this window, ..."
std::string context_window_line(std::uint32_t window, std::string_view source);

}  // namespace quorvel::harness::llm
