// The configuration records of the coding approval gates.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::coding::gates {

// Describes each gate's settings as a plain struct whose initializers are the defaults. `fields`
// hands a visitor each key with its member pointer, so a generic reader can fill the struct at
// mount; a new member also needs a line there to be reached.
struct BashWorkspaceRow {
    std::string working_dir = ".";

    static constexpr std::string_view kName = "BashWorkspaceRow";
    template <class F>
    static void fields(F& f) {
        f("working_dir", &BashWorkspaceRow::working_dir);
    }
};

struct WriteApprovalRow {
    std::string working_dir = ".";
    bool accept_edits = false;

    static constexpr std::string_view kName = "WriteApprovalRow";
    template <class F>
    static void fields(F& f) {
        f("working_dir", &WriteApprovalRow::working_dir);
        f("accept_edits", &WriteApprovalRow::accept_edits);
    }
};

struct CredentialShellRow {
    // Free text at this stage; `policy_of` checks it at mount.
    std::string policy = "prompt";

    static constexpr std::string_view kName = "CredentialShellRow";
    template <class F>
    static void fields(F& f) {
        f("policy", &CredentialShellRow::policy);
    }
};

}  // namespace quorvel::coding::gates
