// The background task that asks a titler for a session's title and logs it, and the in-flight
// keys that keep one such task per session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/async/task.hpp"
#include "base/guarded.hpp"
#include "plexus/context.hpp"

namespace quorvel::plexus {
class SessionTitle;
}

namespace quorvel::harness {

class Session;

namespace title_task {

// Keys of the sessions whose title is being asked for.
using InFlight = Guarded<std::unordered_set<std::string>>;
inline constexpr std::string_view kInFlightPoisoned = "titles poisoned";

// One key held in the in-flight set. It leaves the set when released or when the holder is
// destroyed, so a task dropped before it finishes (its runtime stopped, the task never started)
// never leaves its session marked as being titled for good.
class InFlightKey {
public:
    // Puts `key` into the set; none when it is already there.
    static std::optional<InFlightKey> claim(std::shared_ptr<InFlight> set, std::string key);

    InFlightKey(InFlightKey&& other) noexcept;
    InFlightKey& operator=(InFlightKey&&) = delete;
    InFlightKey(const InFlightKey&) = delete;
    ~InFlightKey();

    void release();

private:
    InFlightKey(std::shared_ptr<InFlight> set, std::string key) : set_(std::move(set)), key_(std::move(key)) {}
    std::shared_ptr<InFlight> set_;  // null once released or moved from
    std::string key_;
};

struct TitleTask {
    std::shared_ptr<plexus::SessionTitle> titler;
    std::shared_ptr<Session> session;
    InFlightKey key;
    plexus::Context context;  // the core and realm the title is committed in
};

// Asks the titler, lets go of the key whatever comes back, and commits a `titled` event with the
// session's current turn unless the session got a title meanwhile.
async::Task<void> run(TitleTask task);

}  // namespace title_task

}  // namespace quorvel::harness
