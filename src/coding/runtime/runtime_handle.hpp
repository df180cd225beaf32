// RuntimeHandle: a front end's hold on a running coding runtime; every field is shared, copies are cheap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "base/guarded.hpp"
#include "coding/runtime/config_strings.hpp"
#include "coding/runtime/lifecycle.hpp"
#include "coding/runtime/live_view.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/runtime_error.hpp"
#include "coding/runtime/status_word.hpp"
#include "coding/runtime/undo_records.hpp"

namespace quorvel::coding::runtime {

struct RewindOutcome;

using TurnCancel = Guarded<async::CancelToken>;

struct RuntimeHandle {
    std::shared_ptr<LiveViewCell> live_view;
    async::Sender<RuntimeCommand> commands;
    std::shared_ptr<StatusWord> status_word;
    // 0 while the runtime has a provider, else its ProviderUnavailableReason plus 1.
    std::shared_ptr<std::atomic<std::uint8_t>> provider_byte;
    LifecycleReader lifecycle;
    std::shared_ptr<TurnCancel> turn_cancel;
    std::shared_ptr<std::atomic<bool>> flag;
    // The configuration's model and provider texts, rewritten at every composition.
    std::shared_ptr<ConfigStringCell> config_strings;

    // The runtime has ended, or nothing can reach it any more (its command channel closed).
    bool is_closed() const;
    RuntimeStatus status() const;
    std::uint8_t provider_state() const { return provider_byte->load(std::memory_order_acquire); }
    std::optional<ProviderUnavailableReason> provider_unavailable() const {
        return reason_from_provider_state(provider_state());
    }

    // A copy of the live view to hand the session over with. Unavailable while the view has no
    // picture or stopped recording, and once the runtime is closed or stopped for good; Busy while
    // a runtime operation runs or the runtime's generation moved past the view's.
    std::variant<LiveView, RuntimeError> handover_snapshot() const;

    // Requests over the command channel: a closed channel or a reply dropped unanswered is
    // `Unavailable`; a runtime's error answer comes back unchanged. Where a request reads the
    // generation, it comes from the status word.
    async::Task<RuntimeAnswer<SnapshotAnswer>> request_snapshot() const;
    async::Task<RuntimeAnswer<Shared<UndoCommitAnswer>>> commit_undo(
        UndoPlan plan, std::optional<std::uint64_t> turn_id, std::shared_ptr<const kernel::SessionSnapshot> expected,
        std::uint64_t generation, std::uint64_t revision) const;
    // Takes the conversation back to before the person's prompt `prompt_number` (the last when
    // none), planned on a fresh snapshot and refused when the conversation moved on meanwhile.
    async::Task<RuntimeAnswer<Shared<UndoCommitAnswer>>> undo(std::optional<std::uint64_t> prompt_number) const;
    async::Task<RuntimeAnswer<Shared<RewindListing>>> rewind_points() const;
    async::Task<RuntimeAnswer<Shared<UndoPlan>>> prepare_rewind(std::uint64_t generation, std::uint64_t revision,
                                                                std::uint64_t turn_id) const;
    async::Task<RuntimeAnswer<void>> finish_rewind(RewindReceipt receipt, std::uint64_t generation,
                                                   std::uint8_t outcome) const;
    // Takes the conversation, the working tree or both back to before `turn_id`, compensating
    // the tree when the conversation cannot follow. Dropped while the transaction is open, it
    // leaves the runtime to finish it as a recovery.
    async::Task<RuntimeAnswer<RewindOutcome>> rewind_to_turn(std::uint64_t turn_id, bool code_only) const;
    // The persona and context report without the harness view.
    async::Task<RuntimeAnswer<Shared<ContextReportAnswer>>> context_report() const;
};

}  // namespace quorvel::coding::runtime
