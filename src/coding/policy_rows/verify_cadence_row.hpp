// `verify-cadence`: in an unattended run, a final answer after unchecked code edits gets one
// reminder to run a fast check before the turn ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "plexus/plugin.hpp"

namespace quorvel::coding::policy_rows {

struct VerifyCadenceRow {
    std::string working_dir;
    bool force = false;  // false while a person watches: the row registers nothing

    static constexpr std::string_view kName = "VerifyCadenceRow";
    template <class F>
    static void fields(F& f) {
        f("working_dir", &VerifyCadenceRow::working_dir);
        f("force", &VerifyCadenceRow::force);
    }
};

std::shared_ptr<plexus::Plugin> verify_cadence_row();

}  // namespace quorvel::coding::policy_rows
