// The [lsp] section: language servers, the IDE bridge, feature switches and the trace level.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/json_value.hpp"

namespace quorvel::config {

// The mode of an `lsp` tool operation and of `init_options_mode`.
enum class LspMode : std::uint8_t { on, auto_, off };
inline constexpr std::array<std::string_view, 3> kLspModeWords{"on", "auto", "off"};
using LspFeatureMode = LspMode;

enum class LspTraceLevel : std::uint8_t { off, messages, verbose };
inline constexpr std::array<std::string_view, 3> kLspTraceLevelWords{"off", "messages", "verbose"};

inline constexpr std::array<std::string_view, 5> kLspFeatureKeys{
    "definition", "references", "hover", "diagnostics", "document_symbols"};

inline constexpr std::uint64_t kDefaultDiagnosticsSettleDelayMs = 150;

struct LspFeatures {
    std::optional<LspMode> definition;
    std::optional<LspMode> references;
    std::optional<LspMode> hover;
    std::optional<LspMode> diagnostics;
    std::optional<LspMode> document_symbols;

    bool any_set() const {
        return definition || references || hover || diagnostics || document_symbols;
    }
    bool operator==(const LspFeatures&) const = default;
};

// The keys of a server entry beside `command`, `args` and `root_markers`. Bounds and the
// choice between inline and file sources are checked when the entry is used.
struct LspServerOptions {
    bool disabled = false;
    std::optional<std::uint32_t> retry_attempts;
    std::optional<std::uint64_t> retry_interval_ms;
    LspMode init_options_mode = LspMode::auto_;
    std::optional<std::string> init_options_file;
    std::optional<JsonValue> init_options;
    std::optional<std::string> settings_file;
    std::optional<JsonValue> settings;
    LspFeatures features;

    bool operator==(const LspServerOptions&) const = default;
};

struct LspServerConfig {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> root_markers;
    LspServerOptions options;

    bool operator==(const LspServerConfig&) const = default;
};

// Keyed by the name as written (a file extension); the consumer normalises it.
using LspServerMap = std::unordered_map<std::string, LspServerConfig>;

struct LspConfig {
    std::optional<std::string> ide_discovery_dir;
    std::optional<std::string> ide_connection_file;
    bool enabled = false;
    bool auto_detect = false;
    LspFeatures features;
    LspTraceLevel trace = LspTraceLevel::off;
    LspServerMap servers;
    std::uint64_t diagnostics_settle_delay_ms = kDefaultDiagnosticsSettleDelayMs;

    bool operator==(const LspConfig&) const = default;
};

}  // namespace quorvel::config
