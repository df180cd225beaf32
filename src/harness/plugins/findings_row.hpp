// The `tool-report-finding` row: the `report_finding` tool and the `findings` seam that hands
// what it collected to whoever reads the review afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/tools/report_finding.hpp"
#include "plexus/plugin.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness {

// The service of the `findings` seam.
class FindingStore {
public:
    virtual ~FindingStore() = default;
    virtual std::string describe() const = 0;
    // A copy of every finding so far, in report order.
    virtual std::vector<capabilities::tools::Finding> list() const = 0;
    // Every finding so far, in report order; the store is empty afterwards.
    virtual std::vector<capabilities::tools::Finding> take() = 0;
};

namespace seams {
struct FindingsSeam {
    static constexpr std::string_view name = "findings";
    using Service = FindingStore;
};
}  // namespace seams

namespace service {
inline std::shared_ptr<FindingStore> lookup_findings(const plexus::Context& ctx) {
    return plexus::service::lookup<seams::FindingsSeam>(ctx);
}
}  // namespace service

namespace findings_row {

inline constexpr std::string_view kFragment =
    "Report every issue through `report_finding` — one call per issue, with the file and line range, a priority, and "
    "your confidence. Prose in your reply is not a finding and will not be collected.";

// The in-memory store over a findings list the tool reports into.
std::shared_ptr<FindingStore> memory_store(capabilities::tools::FindingsList list);

std::shared_ptr<plexus::Plugin> plugin();

}  // namespace findings_row

}  // namespace quorvel::harness
