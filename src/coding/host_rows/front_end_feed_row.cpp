// The `front-end-feed` row: each mount takes a new binding generation, so an older App's unmount
// never clears a newer App's binding.
#include "coding/host_rows/front_end_feed_row.hpp"

#include <utility>

#include "harness/plugins/policy_rows.hpp"

namespace quorvel::coding::host_rows {

namespace front_end_feed_detail {

// The link's own sender; a link whose sender left the registry gets one whose receiver is gone.
async::Sender<harness::FeedMessage> link_sender(const front_end::FrontEndLink& link) {
    {
        auto feeds = link.feeds->lock();
        if (auto it = feeds->find(link.id); it != feeds->end()) return it->second;
    }
    return async::make_unbounded_channel<harness::FeedMessage>().first;
}

void mount(const front_end::FrontEndLink& link, const plexus::Context& ctx) {
    const std::uint64_t generation = link.generations->fetch_add(1);
    auto feed = std::make_shared<harness::Feed>(link_sender(link));
    async::Sender<harness::FeedMessage> sink = feed->sink;
    {
        // Two Apps mounting at once may store out of turn: the newer generation is the one kept.
        auto binding = link.binding->lock();
        if (!*binding || (*binding)->generation < generation) *binding = front_end::FeedBinding{generation, ctx, feed};
    }

    // Both feeds' subscriptions are entered in the fiber's ledger by their attach calls.
    (void)harness::feed::start(feed, ctx);
    (void)harness::feed::attach_agent_status(link.pending, ctx, sink);

    std::weak_ptr<Guarded<std::optional<front_end::FeedBinding>>> slot = link.binding;
    (void)plexus::context::defer_to_fiber(ctx.core(), ctx.fiber(), [slot, generation] {
        auto held = slot.lock();
        if (!held) return;
        auto binding = held->lock();
        if (*binding && (*binding)->generation == generation) binding->reset();
    });
}

}  // namespace front_end_feed_detail

std::shared_ptr<plexus::Plugin> front_end_feed_row(front_end::FrontEndLink link) {
    return harness::policy::make_row(
        {"front-end-feed", "session facts and agent status, pushed to a front end outside this App", {}, {}, {}},
        [link = std::move(link)](plexus::Context ctx, const plexus::RowConfig&) -> plexus::Async<Result<void>> {
            front_end_feed_detail::mount(link, ctx);
            co_return ok();
        });
}

}  // namespace quorvel::coding::host_rows
