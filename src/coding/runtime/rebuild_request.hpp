// RebuildRequest: what a runtime rebuild is asked to do, the payload of the Rebuild command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async/cancel.hpp"

namespace quorvel::capabilities::session {
struct SessionLease;
}  // namespace quorvel::capabilities::session

namespace quorvel::coding::runtime {

struct RuntimeConfig;

namespace rebuild {
struct Reload {
    std::optional<std::string> binding_override;
};
struct ApplyConfig {
    std::shared_ptr<const RuntimeConfig> config;
};
struct NewSession {};
struct ResumeSession {
    std::string session_id;
};
struct SwitchSession {
    std::string session_id;
    std::shared_ptr<capabilities::session::SessionLease> lease;
    std::filesystem::path working_dir;
    async::CancelToken cancel;
};
// Absolute, or relative to the runtime's working directory.
struct ChangeDirectory {
    std::filesystem::path path;
};
}  // namespace rebuild

// Published with the rebuild's operation events: what the rebuild does to the binding.
enum class RebuildKind : std::uint8_t { Reload = 1, NewSession = 2, Rebind = 3, ChangeDirectory = 4 };

struct RebuildRequest {
    std::variant<rebuild::Reload, rebuild::ApplyConfig, rebuild::NewSession, rebuild::ResumeSession,
                 rebuild::SwitchSession, rebuild::ChangeDirectory>
        request;
};

}  // namespace quorvel::coding::runtime
