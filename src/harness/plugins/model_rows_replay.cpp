// `llm-replay` and `llm-utility-replay`: the scripted model in the `llm` and `llm-utility` seams.
#include <memory>
#include <utility>

#include "capabilities/provider/llm_seam.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/model_rows.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/replay_model.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"
#include "plexus/seams.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::llm {

namespace replay_rows_detail {

// Fills the `llm` and `llm-utility` seams with a `ReplayModel` that answers from a script in the
// row's configuration. Both mounts read the same `ReplayRow` record, settle the window, build the
// model and hand it to `fill_provider`, whose template argument selects the seam. Only the `llm`
// mount also registers a description, so the model knows that its answers are canned. The script
// is moved out of the row into the model, so anything the description needs from it has to be read
// first.
std::string replay_description(std::size_t steps, std::uint32_t window, std::string_view source) {
    return "MODEL. There is no model. The `llm` row is `llm-replay`, a scripted stand-in with " +
           std::to_string(steps) +
           " canned answer(s) and no network — used by `--offline` and by every test. Nothing you say reaches a "
           "provider.\n" +
           context_window_line(window, source) +
           "\nTo talk to a real one, restart without `--offline`, or with `--env-model` plus QUORVEL_BASE_URL / "
           "QUORVEL_MODEL / QUORVEL_API_KEY.";
}

// `Seam` appears in no parameter, so it cannot be deduced and each caller has to name it.
template <class Seam>
Result<void> fill_provider(const plexus::Context& ctx, std::shared_ptr<ReplayModel> model) {
    auto filled = plexus::service::fill<Seam>(ctx, std::make_shared<plexus::Provider>(std::move(model)));
    if (!filled) return std::move(filled).error();
    return {};
}

plexus::Async<Result<void>> mount_replay(plexus::Context ctx, plexus::RowConfig config) {
    auto row = plexus::row_config::read_for_mount<plexus::ReplayRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    const std::uint32_t window = row->context_window.value_or(kReplayDefaultWindow);
    // Tests the same field as the line above, so number and wording agree: a row with
    // `context_window = 8000` is described as 8000 and `kWindowStated`, a row without one as
    // `kReplayDefaultWindow` and `kWindowBuiltIn`.
    const std::string_view source = row->context_window ? kWindowStated : kWindowBuiltIn;
    // Must come before the model is built: the next statement moves `script` away, and its size
    // could no longer be relied on.
    operations::describe_owned(ctx, "model", 5, replay_description(row->script.size(), window, source));
    auto model = std::make_shared<ReplayModel>(std::move(row->script), std::move(row->effort_levels), window,
                                               row->supports_vision);
    co_return fill_provider<plexus::seams::Llm>(ctx, std::move(model));
}

// The side-call model answers from the script alone: no effort levels, no image input.
plexus::Async<Result<void>> mount_utility_replay(plexus::Context ctx, plexus::RowConfig config) {
    auto row = plexus::row_config::read_for_mount<plexus::ReplayRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // The window still follows the row, but `effort_levels` and `supports_vision` are not passed
    // on even if the row states them.
    auto model = std::make_shared<ReplayModel>(std::move(row->script), std::vector<std::string>{},
                                               row->context_window.value_or(kReplayDefaultWindow), false);
    co_return fill_provider<plexus::seams::LlmUtility>(ctx, std::move(model));
}

}  // namespace replay_rows_detail

std::shared_ptr<plexus::Plugin> replay_row() {
    // Unlike the rows with a real back end, this one does not name `product-dirs`, because its
    // mount looks up no folder.
    return policy::make_row({"llm-replay", "scripted model responses — the same seam with no network", {}, {"operations"},
                             {"llm"}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return replay_rows_detail::mount_replay(std::move(ctx), config);
                            });
}

std::shared_ptr<plexus::Plugin> utility_replay_row() {
    // `operations` is not named here because this mount registers no description.
    return policy::make_row({"llm-utility-replay", "scripted side-call model — the utility seam with no network", {}, {},
                             {"llm-utility"}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return replay_rows_detail::mount_utility_replay(std::move(ctx), config);
                            });
}

}  // namespace quorvel::harness::llm

#pragma GCC diagnostic pop
