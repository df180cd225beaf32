// Stand-in rows for catalogue entries whose code does not exist yet.
#include "coding/on_harness/row_catalogue_standins.hpp"

#include <algorithm>

#include "harness/plugins/policy_rows.hpp"

namespace quorvel::coding::on_harness {

bool row_not_built_yet(std::string_view id) {
    return std::find(kRowsNotBuiltYet.begin(), kRowsNotBuiltYet.end(), id) != kRowsNotBuiltYet.end();
}

std::shared_ptr<plexus::Plugin> standin_row(std::string_view id) {
    auto listed = std::find(kRowsNotBuiltYet.begin(), kRowsNotBuiltYet.end(), id);
    if (listed == kRowsNotBuiltYet.end()) return nullptr;
    // The listed text outlives every plugin, unlike the caller's.
    return harness::policy::make_row({*listed, kStandInDescription, {}, {}, {}},
                                     [](plexus::Context, const plexus::RowConfig&) -> plexus::Async<Result<void>> {
                                         co_return ok();
                                     });
}

}  // namespace quorvel::coding::on_harness
