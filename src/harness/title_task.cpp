// The title task: ask, let go of the in-flight key, commit unless a title appeared meanwhile.
#include "harness/title_task.hpp"

#include <utility>

#include "harness/session.hpp"
#include "harness/session_title.hpp"

namespace quorvel::harness::title_task {

// Lets one title request per key run at a time: the test and the insertion share one lock, and the
// holder returned travels inside the task until `run` has its answer.
std::optional<InFlightKey> InFlightKey::claim(std::shared_ptr<InFlight> set, std::string key) {
    if (!set->lock()->insert(key).second) return std::nullopt;
    return InFlightKey(std::move(set), std::move(key));
}

InFlightKey::InFlightKey(InFlightKey&& other) noexcept
    : set_(std::move(other.set_)), key_(std::move(other.key_)) {
    // A null `set_` means nothing is held, so the moved-from holder's destructor leaves the key
    // alone.
    other.set_.reset();
}

InFlightKey::~InFlightKey() { release(); }

void InFlightKey::release() {
    if (!set_) return;
    set_->lock()->erase(key_);
    // Without this, the destructor could later erase the same key after another task had claimed
    // it.
    set_.reset();
}

async::Task<void> run(TitleTask task) {
    std::shared_ptr<const Session> asked = task.session;
    std::optional<std::string> title = co_await task.titler->title(std::move(asked));
    task.key.release();
    if (!title) co_return;
    Session& session = *task.session;
    // Checked after the wait, since a title may have been set during it.
    if (session::current_title(session)) co_return;
    session::commit(task.context.core(), task.context.realm(), session,
                    kernel::session::ev::Titled{session.turn(), std::move(*title), /*user_set=*/false});
}

}  // namespace quorvel::harness::title_task
