// The state an agent handle's services share: the event sender towards the driver, the questions
// waiting for its answers, the grants it gave, and the ask time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "harness/frontend.hpp"
#include "kernel/front_end.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::handle {

using EventSender = async::Sender<frontend::FrontEndEvent>;
using EventReceiver = async::Receiver<frontend::FrontEndEvent>;

struct PendingQuestion {
    async::OneshotSender<std::optional<config::JsonValue>> reply;
    std::optional<std::string> agent;  // the asking agent's name
};

class HandleShared {
public:
    // The ask time-out runs on `clock`, so tests inject one.
    HandleShared(EventSender events, plexus::Context context, std::chrono::seconds ask_timeout,
                 Clock& clock = system_clock());

    // Sends to the driver; false (and the event dropped) once the driver is closed.
    bool send(frontend::FrontEndEvent event);

    // Puts a question of `kind` to the driver and waits for its answer. None when the driver is
    // gone, the asking agent is cancelled, the time-out passes or the question is released.
    async::Task<std::optional<nlohmann::json>> ask(std::string kind, nlohmann::ordered_json payload);
    // The same, telling a question the driver received but left unanswered from one that never
    // reached a driver. `also` ends the wait as the asking agent's cancellation does.
    async::Task<kernel::FrontEndReply> put(std::string kind, nlohmann::ordered_json payload,
                                           async::CancelToken also = async::CancelToken());

    // The question broker: what the runners do with questions.
    bool answer_question(std::uint64_t id, config::JsonValue value);
    void release_all();
    void release_for(std::string_view agent);
    void close_driver();

    Guarded<std::optional<EventSender>> events{"events poisoned"};
    Guarded<std::map<std::uint64_t, PendingQuestion>> pending{"pending poisoned"};
    std::atomic<std::uint64_t> next_question_id{1};
    Guarded<std::set<std::string>> grants{"grants poisoned"};
    const plexus::Context context;
    const std::chrono::seconds ask_timeout;  // zero: no limit
    Clock& clock;
};

// A runner's way to its driver's questions; null for runners without a driver (team members and
// subagents), whose broker operations then do nothing.
using QuestionBroker = std::shared_ptr<HandleShared>;

}  // namespace quorvel::harness::handle
