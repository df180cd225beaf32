// `worklog`: the row finds the sessions folder; the command builds the day's report and puts it
// before the agent with the command line the person sees.
#include "coding/host_rows/worklog_row.hpp"

#include <utility>

#include "base/text.hpp"
#include "capabilities/session/paths.hpp"
#include "coding/host_rows/coding_command.hpp"
#include "harness/commands.hpp"
#include "coding/host_rows/worklog_report.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"

namespace quorvel::coding::host_rows {

namespace worklog_row_detail {

// Answers `/worklog` by reading the requested day's turns and queuing the finished report for the
// agent. The row's mount looks up the product directories, derives the sessions folder from them
// and registers the command; from then on each run works from that folder, the binding and the
// clock. A run settles the date, then the agent, and reads sessions after both are known to be
// usable, so a mistyped date costs no disk work.
class WorklogCommand final : public CodingCommand {
public:
    WorklogCommand(WorklogBinding binding, std::filesystem::path sessions_dir, const Clock& clock)
        : CodingCommand(kWorklogTexts), binding_(std::move(binding)), sessions_dir_(std::move(sessions_dir)),
          clock_(clock) {}

    async::Task<harness::CommandResult> run(harness::AgentRef agent, std::string input) override {
        const std::string argument(quorvel::text::trim(input));
        // Read from the clock on each run, so "today" moves on in a process left open past
        // midnight.
        const auto today = worklog::local_date(static_cast<std::int64_t>(now_unix_ms(clock_)));
        const std::optional<worklog::CivilDate> day = worklog::parse_day(argument, today);
        if (!day) co_return Error(ErrorKind::invalid_input, std::string(binding_.chinese ? worklog::kUsageZh : worklog::kUsageEn));
        if (!agent) co_return Error(ErrorKind::invalid_input, "no agent to hand the worklog to");
        const auto [start, end] = worklog::day_window(*day);
        std::string report = worklog::report_text(worklog::gather_turns(sessions_dir_, start, end), *day,
                                                  binding_.product, binding_.chinese);
        // The report travels as a reminder attached to the person's message, and that message
        // holds just the command line. The argument is already trimmed, so "/worklog  8/27 " is
        // shown as "/worklog 8/27".
        harness::agent::queue_with_context(
            *agent,
            harness::Delivery{std::move(report), kernel::session::InjectionOrigin::simple(
                                                     kernel::session::InjectionOrigin::Kind::Reminder)},
            harness::InboxMessage{argument.empty() ? "/worklog" : "/worklog " + argument, {}, {}, {},
                                  harness::FromPerson{}});
        co_return std::string(binding_.chinese ? "把那天的工作复盘放进对话了。" : "Put the recap of that day in the conversation.");
    }

private:
    WorklogBinding binding_;
    std::filesystem::path sessions_dir_;
    // Held by reference: the clock must outlive the command, and the row's closure as well.
    const Clock& clock_;
};

plexus::Async<Result<void>> mount(plexus::Context ctx, WorklogBinding binding, const Clock& clock) {
    auto dirs = harness::service::require_product_dirs(ctx.core(), ctx.realm());
    // Without the product directories there is no sessions folder to read, so mounting fails and
    // no command is registered.
    if (!dirs) co_return std::move(dirs).error();
    co_return harness::commands::register_command(
        ctx, worklog_command(std::move(binding), capabilities::session::sessions_dir((*dirs)->user_data_dir), clock));
}

}  // namespace worklog_row_detail

harness::CommandHandle worklog_command(WorklogBinding binding, std::filesystem::path sessions_dir, const Clock& clock) {
    return std::make_shared<worklog_row_detail::WorklogCommand>(std::move(binding), std::move(sessions_dir), clock);
}

std::shared_ptr<plexus::Plugin> worklog_row(WorklogBinding binding, const Clock& clock) {
    // The closure keeps its own binding and hands mount a copy, so mounting the row again starts
    // from the same settings.
    return harness::policy::make_row(
        {"worklog", kWorklogRowDescription, {"product-dirs"}, {"commands"}, {}},
        [binding = std::move(binding), &clock](plexus::Context ctx, const plexus::RowConfig&) {
            return worklog_row_detail::mount(std::move(ctx), binding, clock);
        });
}

}  // namespace quorvel::coding::host_rows
