// The `tool-report-finding` row: one findings list shared by the tool and the `findings` seam.
#include "harness/plugins/findings_row.hpp"

#include <utility>

#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/tool_rows_detail.hpp"
#include "harness/prompts.hpp"

namespace quorvel::harness::findings_row {

namespace findings_row_detail {

namespace tools = capabilities::tools;

class MemoryFindingStore final : public FindingStore {
public:
    explicit MemoryFindingStore(tools::FindingsList list) : list_(std::move(list)) {}

    std::string describe() const override { return "in-memory, collected from `report_finding`"; }
    std::vector<tools::Finding> list() const override { return tools::report_finding::findings_snapshot(list_); }
    std::vector<tools::Finding> take() override { return tools::report_finding::take_findings(list_); }

private:
    tools::FindingsList list_;
};

plexus::Async<Result<void>> mount(plexus::Context ctx) {
    tools::FindingsList list = tools::report_finding::new_findings();
    // The seam first: a second findings row in the realm is refused for the seam it would take,
    // not for the tool name both would register.
    auto filled = plexus::service::fill<seams::FindingsSeam>(ctx, memory_store(list));
    if (!filled) co_return std::move(filled).error();
    auto registered =
        tool_rows::detail::register_row_tools(ctx, {std::make_shared<tools::ReportFindingTool>(list)});
    if (!registered) co_return std::move(registered).error();
    system_prompt::add_fragment(ctx, "findings", 58, std::string(kFragment));
    co_return ok();
}

}  // namespace findings_row_detail

std::shared_ptr<FindingStore> memory_store(capabilities::tools::FindingsList list) {
    return std::make_shared<findings_row_detail::MemoryFindingStore>(std::move(list));
}

std::shared_ptr<plexus::Plugin> plugin() {
    return policy::make_row({"tool-report-finding", "the `report_finding` tool and the sink that collects what it reports",
                             {"tools"}, {}, {"findings"}},
                            [](plexus::Context ctx, const plexus::RowConfig&) {
                                return findings_row_detail::mount(std::move(ctx));
                            });
}

}  // namespace quorvel::harness::findings_row
