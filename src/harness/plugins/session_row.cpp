// Mounting `session`: the configured id and resume flag, and the arrangement explained.
#include "harness/plugins/session_row.hpp"

#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/session_defaults.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"
#include "plexus/service.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::session_row {

namespace session_row_detail {

// Published by `mount` as an operations entry, so it has to stay true to how `id` and `resume`
// behave.
constexpr std::string_view kIdentityText =
    "SESSION IDENTITY. The tree's own agent takes its session from the `session` row: `id` names it (minted when "
    "absent), and `resume = true` continues that session by replaying the events `session-persistence` stored for "
    "it before the first turn. There is no separate snapshot format for this: the stored events are the snapshot.";

// `config` is taken by value so that the coroutine frame owns its copy; the plugin's lambda only
// receives a reference, which need not last until the body runs.
plexus::Async<Result<void>> mount(plexus::Context ctx, plexus::RowConfig config) {
    // A row that cannot be read ends the mount here, before the text or the defaults are
    // published.
    auto row = plexus::row_config::read_for_mount<plexus::SessionRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    operations::describe(ctx, "session-identity", 10, kIdentityText);
    auto defaults = std::make_shared<plexus::SessionDefaults>();
    // Both values are passed on as configured. No id is minted and no events are replayed here;
    // that is left to whoever reads the defaults.
    defaults->id = row->id;
    defaults->resume = row->resume;
    // Filled last, once both fields are set, so a reader cannot see a half-written record. A
    // failed fill fails the mount.
    auto filled = plexus::service::fill<plexus::seams::SessionDefaultsSeam>(ctx, std::move(defaults));
    if (!filled) co_return std::move(filled).error();
    co_return ok();
}

}  // namespace session_row_detail

std::shared_ptr<plexus::Plugin> plugin() {
    return policy::make_row({"session", "which session the front end's own agent gets, and whether to resume it", {},
                             {}, {"session-defaults"}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return session_row_detail::mount(std::move(ctx), config);
                            });
}

}  // namespace quorvel::harness::session_row

#pragma GCC diagnostic pop
