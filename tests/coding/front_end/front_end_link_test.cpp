// A front-end link: its feed reaches the front end, and the runtime attached to it is read back.
#include "coding/front_end/front_end_link.hpp"

#include <gtest/gtest.h>

#include "coding/runtime/runtime_channels.hpp"

namespace quorvel::coding::front_end {
namespace {

TEST(FrontEndLink, FeedRegisteredPerLinkAndAttachedRuntimeShared) {
    auto feeds = std::make_shared<FeedRegistry>("feeds poisoned");
    FrontEndLink first = new_front_end_link(feeds);
    FrontEndLink second = new_front_end_link(feeds);
    EXPECT_NE(first.id, second.id);
    ASSERT_EQ(feeds->lock()->size(), 2U);

    // A harness row publishing through the registry reaches that link only.
    ASSERT_EQ(feeds->lock()->at(second.id).try_send(harness::FeedMessage{harness::frontend::TurnStarted{4}}),
              async::TrySend::sent);
    EXPECT_FALSE(first.events->try_recv());
    auto got = second.events->try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<harness::frontend::TurnStarted>(*got).turn, 4U);

    EXPECT_FALSE(attached_runtime(first));
    EXPECT_TRUE(first.pending->lock()->empty());
    auto channels = runtime::new_runtime_channels();
    auto handle = std::make_shared<runtime::RuntimeHandle>(channels.handle);
    attach_runtime(first, {handle, 3, 9});
    FrontEndLink copy = first;
    const auto attached = attached_runtime(copy);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->handle, handle);
    EXPECT_EQ(attached->first_word, 3U);
    EXPECT_EQ(attached->second_word, 9U);
    EXPECT_FALSE(attached_runtime(second));
}

}  // namespace
}  // namespace quorvel::coding::front_end
