// `/queue` and `/policy` over the runtime's command host.
#include "coding/host_rows/queue_policy_commands.hpp"

#include <string>
#include <utility>

#include "base/text.hpp"
#include "coding/host_rows/coding_command.hpp"

namespace quorvel::coding::host_rows {

namespace queue_policy_detail {

// Carries two slash commands to the runtime's command host: one queues the typed text as context,
// the other answers a pending policy intervention. Each trims its input, calls the host, awaits
// the outcome and returns either a reply or an error, passing the host's own error on unchanged.
// The commands hold only the shared host, so what is queued or pending lives there and is asked
// for on each run.
class QueueCommand final : public CodingCommand {
public:
    explicit QueueCommand(std::shared_ptr<runtime::CodingCommandHost> host)
        : CodingCommand(kQueueTexts), host_(std::move(host)) {}

    async::Task<harness::CommandResult> run(harness::AgentRef, std::string input) override {
        // A view into `input`, which lives in the coroutine's frame, so it holds across the await
        // below. Blank text is turned away before the host is called.
        const std::string_view text = quorvel::text::trim(input);
        if (text.empty()) co_return Error(ErrorKind::invalid_input, std::string(kNothingToQueue));
        auto queuing = host_->queue_context(std::string(text));
        Result<void> queued = co_await std::move(queuing);
        if (!queued) co_return std::move(queued).error();
        co_return std::string(kQueued);
    }

private:
    std::shared_ptr<runtime::CodingCommandHost> host_;
};

// The names of the offered ways on, in the runtime's order, joined with " | ".
std::string offer_list(const runtime::PolicyInterventionRecord& intervention) {
    std::string out;
    for (std::uint8_t action : intervention.actions) {
        const std::string_view name = runtime::policy_choice_name(action);
        if (name.empty()) continue;  // a way this front end cannot name cannot be typed either
        // Written only between names, so a skipped one leaves no stray bar: three actions with the
        // middle one unnamed give two names and one bar.
        if (!out.empty()) out += " | ";
        out += name;
    }
    return out;
}

// Knowing a word is not enough: a choice that parses may still be missing from this intervention's
// actions.
bool offered(const runtime::PolicyInterventionRecord& intervention, runtime::PolicyChoice choice) {
    for (std::uint8_t action : intervention.actions)
        if (action == static_cast<std::uint8_t>(choice)) return true;
    return false;
}

class PolicyCommand final : public CodingCommand {
public:
    explicit PolicyCommand(std::shared_ptr<runtime::CodingCommandHost> host)
        : CodingCommand(kPolicyTexts), host_(std::move(host)) {}

    async::Task<harness::CommandResult> run(harness::AgentRef, std::string input) override {
        const std::string word(quorvel::text::trim(input));
        auto asking = host_->pending_policy_intervention();
        std::optional<runtime::PolicyInterventionRecord> pending = co_await std::move(asking);
        if (!pending) co_return Error(ErrorKind::not_found, std::string(kNoPolicyBoundary));
        const std::string offers = offer_list(*pending);
        // Without a word the offers are listed and nothing is resolved.
        if (word.empty()) co_return "可以怎么走:" + offers;
        const std::optional<runtime::PolicyChoice> choice = runtime::parse_policy_choice(word);
        if (!choice || !offered(*pending, *choice))
            co_return Error(ErrorKind::invalid_input, "`" + word + "` 不是这次的走法;可以选:" + offers);
        // The id ties the answer to the intervention whose offers were just checked.
        auto resolving = host_->resolve_policy_intervention(pending->id, static_cast<std::uint8_t>(*choice));
        Result<void> resolved = co_await std::move(resolving);
        if (!resolved) co_return std::move(resolved).error();
        co_return "按 `" + word + "` 往下走。";
    }

private:
    std::shared_ptr<runtime::CodingCommandHost> host_;
};

}  // namespace queue_policy_detail

harness::CommandHandle queue_command(std::shared_ptr<runtime::CodingCommandHost> host) {
    return std::make_shared<queue_policy_detail::QueueCommand>(std::move(host));
}

harness::CommandHandle policy_command(std::shared_ptr<runtime::CodingCommandHost> host) {
    return std::make_shared<queue_policy_detail::PolicyCommand>(std::move(host));
}

}  // namespace quorvel::coding::host_rows
