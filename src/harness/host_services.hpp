// Services a coding host lends the harness: the session grants, the live mode switches and the
// project rule store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "kernel/message.hpp"
#include "plexus/context.hpp"
#include "plexus/row_records.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::plexus {

// The host's mode switches, read live at the moment of use.
class Modes {
public:
    virtual ~Modes() = default;
    // On: tool calls that would change something are refused; the model plans instead.
    virtual bool plan() const = 0;
    // On: edits inside the workspace run without a question.
    virtual bool accept_edits() const = 0;
    // On: tool calls run without asking anyone.
    virtual bool automatic_approval() const = 0;
};

}  // namespace quorvel::plexus

namespace quorvel::harness {

// What the person allowed during the session; owned by the host so a rebuilt tree keeps it.
class Grants {
public:
    virtual ~Grants() = default;
    virtual bool is_granted(std::string_view key) const = 0;
    virtual void grant(std::string key) = 0;
};

// Project permission rules the approval prompt can offer to save.
class ProjectRuleStore {
public:
    virtual ~ProjectRuleStore() = default;
    // A line explaining the call's risk, shown with the question.
    virtual std::optional<std::string> note(const kernel::ToolCall& call) = 0;
    virtual async::Task<std::optional<plexus::ProjectRuleProposal>> propose(kernel::ToolCall call) = 0;
    // Saves what `propose` offered for `call`, judged again for that call. The error's text is
    // quoted to the model.
    virtual async::Task<Result<void>> save(kernel::ToolCall call, plexus::ProjectRuleProposal proposal) = 0;
};

namespace seams {

struct GrantsSeam {
    static constexpr std::string_view name = "grants";
    using Service = Grants;
};
struct ProjectRuleStoreSeam {
    static constexpr std::string_view name = "project-rule-store";
    using Service = ProjectRuleStore;
};

}  // namespace seams

namespace service {

inline std::shared_ptr<Grants> lookup_grants(const plexus::Context& ctx) {
    return plexus::service::lookup<seams::GrantsSeam>(ctx);
}
inline std::shared_ptr<plexus::Modes> lookup_modes(const plexus::Context& ctx) {
    return plexus::service::lookup<plexus::seams::ModesSeam>(ctx);
}
inline std::shared_ptr<ProjectRuleStore> lookup_project_rule_store(const plexus::Context& ctx) {
    return plexus::service::lookup<seams::ProjectRuleStoreSeam>(ctx);
}

}  // namespace service

}  // namespace quorvel::harness
