// The `compaction-coding` row: fills the `compaction` seam with the coding compactor and registers
// the pressure policy with the row's threshold and token limit.
#include "coding/compaction/compaction_coding_row.hpp"

#include "harness/plugins/compaction_rows.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "plexus/config_record.hpp"
#include "plexus/service.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::compaction {

namespace coding_row_detail {

plexus::Async<Result<void>> mount_coding(plexus::Context ctx, const plexus::RowConfig& config,
                                         std::shared_ptr<ConversationModelSlot> model, Clock& clock) {
    auto row = plexus::row_config::read_for_mount<CompactionCodingRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    if (row->token_limit && *row->token_limit == 0) co_return Error(ErrorKind::invalid_data, std::string(kZeroTokenLimit));
    auto compactor = std::make_shared<CodingCompactor>(row->token_limit, std::move(model), clock);
    auto filled = plexus::service::fill<plexus::seams::Compaction>(ctx, std::move(compactor));
    if (!filled) co_return std::move(filled).error();
    harness::compaction::pressure_policy(ctx, row->threshold, row->token_limit);
    co_return ok();
}

}  // namespace coding_row_detail

std::shared_ptr<plexus::Plugin> compaction_coding_row(std::shared_ptr<ConversationModelSlot> model, Clock& clock) {
    if (!model) model = empty_model_slot();
    return harness::policy::make_row(
        {"compaction-coding", "history compaction: a model-free list under pressure, the conversation model's summary on request",
         {}, {}, {"compaction"}},
        [model, &clock](plexus::Context ctx, const plexus::RowConfig& config) {
            return coding_row_detail::mount_coding(std::move(ctx), config, model, clock);
        });
}

}  // namespace quorvel::coding::compaction

#pragma GCC diagnostic pop
