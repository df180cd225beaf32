// RuntimeHandle: a front end's hold on a running coding runtime; every field is shared, copies are cheap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/guarded.hpp"
#include "coding/runtime/config_strings.hpp"
#include "coding/runtime/lifecycle.hpp"
#include "coding/runtime/live_view.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/runtime_error.hpp"
#include "coding/runtime/status_word.hpp"

namespace quorvel::coding::runtime {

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
};

}  // namespace quorvel::coding::runtime
