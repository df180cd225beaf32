// Build constants: the program's name and version, default ports, and the service hosts and
// URLs built into the program (several can be replaced through QUORVEL_ environment settings).
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::build {

inline constexpr std::string_view kProgramName = "quorvel";
inline constexpr std::string_view kVersion = "5.2.6";
inline constexpr std::string_view kCommit = "0f3c9a21";
// The version as the command line and the logs show it.
inline constexpr std::string_view kVersionText = "5.2.6 (0f3c9a21)";

// --- Default ports ---
inline constexpr std::uint16_t kOllamaDefaultPort = 11434;
inline constexpr std::string_view kOllamaDefaultBaseUrl = "http://localhost:11434";
inline constexpr std::uint16_t kHarnessWebDefaultPort = 7878;
inline constexpr std::string_view kHarnessWebDefaultAddr = "127.0.0.1:7878";

// --- Our own services (no URL ends in "/") ---
inline constexpr std::string_view kProjectPageUrl = "https://quorvel.dev";
inline constexpr std::string_view kPlatformServerUrl = "https://platform.verrow.dev";
// The platform's model gateway: the "verrow" preset's address, the subscription service's
// model endpoint, and the host whose request bodies are capped.
inline constexpr std::string_view kModelGatewayHost = "models.verrow.dev";
inline constexpr std::string_view kModelGatewayBaseUrl = "https://models.verrow.dev/v1";
inline constexpr std::string_view kBrevixApiBase = "https://api.brevix.verrow.dev/api/v5";
inline constexpr std::string_view kUpdateManifestUrl = "https://raw.verrow.dev/quorvel/quorvel/main/latest.json";
inline constexpr std::string_view kUpdateDownloadBase = "https://code.verrow.dev/quorvel/quorvel/releases/download";
inline constexpr std::string_view kDesktopDownloadUrl = "https://code.verrow.dev/quorvel/quorvel-desktop/releases";
inline constexpr std::string_view kAppRelayUrl = "https://relay.verrow.dev";
inline constexpr std::string_view kSeedSkillsRepo = "https://code.verrow.dev/quorvel/seed-skills.git";
inline constexpr std::string_view kOfficialMarketplaceRepo = "https://code.verrow.dev/quorvel/plugins.git";
inline constexpr std::string_view kTrustedHosts[] = {"verrow.dev", "daskel.dev"};
inline constexpr std::string_view kTls12Hosts[] = {"verrow.dev", "api.daskel.dev"};
inline constexpr std::string_view kPluginAutoInstallSources[] = {kSeedSkillsRepo};
inline constexpr std::string_view kPluginMarketplaces[] = {kOfficialMarketplaceRepo, kSeedSkillsRepo};

// The address of the trailer the agent signs the commits it makes for the person with.
inline constexpr std::string_view kCommitTrailerAddress = "noreply@quorvel.dev";

// --- Outside services the provider requests treat specially ---
inline constexpr std::string_view kSessionKeyedGatewayHost = "opencode.ai";
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";

static_assert(kModelGatewayBaseUrl.substr(8, kModelGatewayHost.size()) == kModelGatewayHost);
static_assert(kOllamaDefaultBaseUrl.ends_with(":11434") && kOllamaDefaultPort == 11434);
static_assert(kHarnessWebDefaultAddr.ends_with(":7878") && kHarnessWebDefaultPort == 7878);

}  // namespace quorvel::build
