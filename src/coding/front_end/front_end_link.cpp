// New front-end links and the runtime attached to one.
#include "coding/front_end/front_end_link.hpp"

#include <atomic>

namespace quorvel::coding::front_end {

namespace front_end_link_detail {
// Creates links and reads or writes the state they share. The sender half of a new channel goes
// into the registry under the link's id and the receiver half stays in the link, so what is sent
// through that entry arrives at `events`. Runtime and binding sit behind shared pointers, so
// copies of a link see the same values.
std::atomic<std::uint64_t> next_link_id{1};
}  // namespace front_end_link_detail

FrontEndLink new_front_end_link(std::shared_ptr<FeedRegistry> feeds) {
    auto [sender, receiver] = async::make_unbounded_channel<harness::FeedMessage>();
    FrontEndLink link;
    // `fetch_add` returns the value before the increment: the first link gets 1, the next 2, while
    // 0 is what a default-built link holds.
    link.id = front_end_link_detail::next_link_id.fetch_add(1);
    // Must come before the next line, which moves `feeds` into the link and leaves the parameter
    // null.
    feeds->lock()->insert_or_assign(link.id, std::move(sender));
    link.feeds = std::move(feeds);
    link.pending = std::make_shared<harness::PendingRequests>("pending requests poisoned");
    link.events = std::make_shared<async::Receiver<harness::FeedMessage>>(std::move(receiver));
    link.attached = std::make_shared<Guarded<std::optional<AttachedRuntime>>>("attached runtime poisoned");
    link.binding = std::make_shared<Guarded<std::optional<FeedBinding>>>("front end poisoned");
    link.generations = std::make_shared<std::atomic<std::uint64_t>>(0);
    return link;
}

std::optional<AttachedRuntime> attached_runtime(const FrontEndLink& link) { return *link.attached->lock(); }

void attach_runtime(const FrontEndLink& link, AttachedRuntime runtime) { *link.attached->lock() = std::move(runtime); }

std::optional<FeedBinding> bound_feed(const FrontEndLink& link) { return *link.binding->lock(); }

}  // namespace quorvel::coding::front_end
