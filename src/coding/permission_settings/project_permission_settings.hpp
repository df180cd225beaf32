// The project rule store a coding runtime hands its approval prompt: why a call needs approval,
// an exact `Bash(<command>)` allow rule to offer for the project, and saving an accepted one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "capabilities/shell/permission_rules.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "coding/permission_settings/live_working_dir.hpp"
#include "coding/permission_settings/load_permission_settings.hpp"
#include "config/permissions.hpp"
#include "config/product_dirs.hpp"
#include "harness/host_services.hpp"

namespace quorvel::coding::permission_settings {

inline constexpr std::string_view kUnavailableDirReason = "Working directory is unavailable; approval required.";
inline constexpr std::string_view kProjectChangedReason = "The project changed; this approval is stale.";
inline constexpr std::string_view kOrdinaryPolicyReason = "This tool requires approval under the ordinary safety policy.";
inline constexpr std::string_view kStaleProposal = "the project or policy changed; this proposal is stale";
// Longer commands are never offered as a rule.
inline constexpr std::size_t kMaxRuleCommandBytes = 8192;

struct ProjectPermissionInputs {
    std::filesystem::path working_dir;
    config::ProductDirs dirs;
    config::PermissionsConfig configured;  // reloaded with the settings files before a rule is offered
    std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules> rules;  // as loaded
    std::shared_ptr<const LiveWorkingDir> live_dir;
    ProjectTrust trust = ProjectTrust::untrusted;
};

class ProjectPermissionSettings final : public harness::ProjectRuleStore {
public:
    explicit ProjectPermissionSettings(ProjectPermissionInputs inputs);

    // The shell tool's risk reason (or the ordinary-policy text), then the rules' account of the
    // call; a stale or unknown working directory says so instead.
    std::string approval_reason(const kernel::ToolCall& call) const;
    // None unless the call is a `bash` call in the project as loaded, with a command of 1 to 8,192
    // bytes without `*` or `?`, that its exact rule would allow, that no rule allows yet and that
    // the project's settings, read again, do not deny.
    async::Task<std::optional<plexus::ProjectRuleProposal>> propose_rule(kernel::ToolCall call) const;
    // The proposal made again; only an identical one is written, through the project rule writer.
    async::Task<Result<void>> apply_proposal(kernel::ToolCall call, plexus::ProjectRuleProposal proposal) const;

    std::optional<std::string> note(const kernel::ToolCall& call) override { return approval_reason(call); }
    async::Task<std::optional<plexus::ProjectRuleProposal>> propose(kernel::ToolCall call) override {
        return propose_rule(std::move(call));
    }
    async::Task<Result<void>> save(kernel::ToolCall call, plexus::ProjectRuleProposal proposal) override {
        return apply_proposal(std::move(call), std::move(proposal));
    }

private:
    // The proposal from what can be judged without reading files; none when a step fails.
    std::optional<plexus::ProjectRuleProposal> proposal_before_reload(const kernel::ToolCall& call) const;
    bool in_project() const;

    ProjectPermissionInputs in_;
    capabilities::shell::sensitive_path::SensitivePaths sensitive_;
};

}  // namespace quorvel::coding::permission_settings
