// The todo hooks of a coding tree: `todo` shows the task list on every request, calls out a
// stalled list, keeps the sidecar and reminds a model that stops with open items; `todo-eager`
// asks for (or forces) a plan at the start of a turn.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/session/todo_sidecar.hpp"
#include "capabilities/tools/todo_model.hpp"
#include "coding/parts/todo_state.hpp"
#include "config/tools.hpp"
#include "kernel/hook.hpp"

namespace quorvel::coding::todo_hooks {

namespace cs = capabilities::session;

// The sidecars of one sessions folder. This process is their one writer, so what it wrote or
// read once is kept and the file is read at most once per session.
class TodoSidecars {
public:
    explicit TodoSidecars(std::optional<std::filesystem::path> sessions_dir) : dir_(std::move(sessions_dir)) {}

    bool enabled() const { return dir_.has_value(); }
    // An unreadable sidecar counts as none.
    std::optional<cs::TodoSidecar> read(const std::string& session_id);
    // Failures are dropped; the file that no longer matches is removed.
    void write(const std::string& session_id, const cs::TodoSidecar& sidecar);

private:
    std::optional<std::filesystem::path> dir_;
    std::mutex mutex_;
    std::map<std::string, std::optional<cs::TodoSidecar>> known_;
};

// The state of the conversation in `messages`, reading the sidecar only when the messages hold no plan.
std::optional<parts::TodoState> conversation_todo_state(const std::vector<kernel::Message>& messages,
                                                        TodoSidecars& sidecars,
                                                        const std::optional<std::string>& session_id);

// T1 + A + B + C + "\n" + D + G + "\n" + L for a request of turn `turn_id`.
std::string todo_request_text(const std::vector<kernel::Message>& request, const parts::TodoState& state,
                              std::uint64_t turn_id);

// The before-finish reminder for a conversation ending in the reply, if due.
std::optional<std::string> before_finish_reminder(const std::vector<kernel::Message>& conversation,
                                                  const capabilities::tools::todo::TodoList& list);

class TodoHook final : public kernel::Hook {
public:
    explicit TodoHook(std::shared_ptr<TodoSidecars> sidecars) : sidecars_(std::move(sidecars)) {}

    Async<void> pre_request(Conversation& request, const kernel::RoundContext& round) override;
    Async<std::optional<std::string>> query(const Conversation& conversation) override;
    Async<void> on_turn_end(const Conversation& conversation, kernel::StopReason reason,
                            const kernel::TurnState& turn) override;

private:
    std::shared_ptr<TodoSidecars> sidecars_;
    std::mutex mutex_;
    std::optional<capabilities::tools::todo::TodoList> last_seen_;
};

// 0 off, 1 nudge, 2 force.
enum class EagerMode : std::uint8_t { Off = 0, Nudge = 1, Force = 2 };

struct EagerSettings {
    EagerMode mode = EagerMode::Off;
    bool classify = false;
    bool operator==(const EagerSettings&) const = default;
};

// From the configured eagerness, the active model's name and the provider's type.
EagerSettings eager_settings(config::TodoEager eager, std::string_view model, std::string_view provider_kind);

// E1 or E2 for the person's latest message (lower-cased), by the classifier's phrase lists.
std::string_view classified_prompt(std::string_view lowered);

class TodoEagerHook final : public kernel::Hook {
public:
    TodoEagerHook(std::shared_ptr<TodoSidecars> sidecars, EagerSettings settings)
        : sidecars_(std::move(sidecars)), settings_(settings) {}

    Async<void> pre_request(Conversation& request, const kernel::RoundContext& round) override;
    Async<void> on_request_options(const Conversation& request, kernel::ChatOptions& options,
                                   const kernel::RoundContext& round) override;

private:
    bool no_open_plan(const Conversation& request, const kernel::RoundContext& round) const;

    std::shared_ptr<TodoSidecars> sidecars_;
    EagerSettings settings_;
};

}  // namespace quorvel::coding::todo_hooks
