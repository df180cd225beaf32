// FrontEndLink: one front end's connection to the coding harness feed and to the runtime it drives.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/guarded.hpp"
#include "coding/runtime/runtime_handle.hpp"
#include "harness/feed.hpp"
#include "plexus/context.hpp"

namespace quorvel::coding::front_end {

// Where harness rows find the front end's feed: senders by the link they lead to.
using FeedRegistry = Guarded<std::map<std::uint64_t, async::Sender<harness::FeedMessage>>>;

// The runtime a link drives, with the two words the host keeps beside it.
struct AttachedRuntime {
    std::shared_ptr<runtime::RuntimeHandle> handle;
    std::uint64_t first_word = 0;
    std::uint64_t second_word = 0;
};

// What the latest `front-end-feed` mount bound the link to: that mount's generation, the App
// context the front end may address, and the session-facts feed it follows agents through.
struct FeedBinding {
    std::uint64_t generation = 0;
    plexus::Context context;
    std::shared_ptr<harness::Feed> feed;
};

struct FrontEndLink {
    std::uint64_t id = 0;
    std::shared_ptr<FeedRegistry> feeds;
    // Requests sent to the front end that wait for its answer, by request id.
    std::shared_ptr<harness::PendingRequests> pending;
    std::shared_ptr<async::Receiver<harness::FeedMessage>> events;
    std::shared_ptr<Guarded<std::optional<AttachedRuntime>>> attached;
    std::shared_ptr<Guarded<std::optional<FeedBinding>>> binding;
    std::shared_ptr<std::atomic<std::uint64_t>> generations;  // the binding generations handed out
};

// A link with its own feed registered in `feeds`, nothing pending and no runtime attached.
FrontEndLink new_front_end_link(std::shared_ptr<FeedRegistry> feeds = std::make_shared<FeedRegistry>("feeds poisoned"));

// A copy of what is attached to the link, or nothing.
std::optional<AttachedRuntime> attached_runtime(const FrontEndLink& link);
void attach_runtime(const FrontEndLink& link, AttachedRuntime runtime);
// A copy of the App binding the latest mounted feed row left in the link, or nothing.
std::optional<FeedBinding> bound_feed(const FrontEndLink& link);

}  // namespace quorvel::coding::front_end
