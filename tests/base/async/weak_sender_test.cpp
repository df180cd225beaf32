// Weak senders: they send while the channel is open but never keep it open.
#include "base/async/channel.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"

namespace quorvel::async {
namespace {

using namespace std::chrono_literals;

TEST(WeakSender, SendsWhileOpenAndLetsTheChannelCloseWithTheLastSender) {
    Runtime rt;
    auto [tx, rx] = make_unbounded_channel<int>();
    WeakSender<int> weak = tx.downgrade();
    WeakSender<int> copy = weak;
    EXPECT_EQ(weak.try_send(1), TrySend::sent);
    EXPECT_FALSE(copy.is_closed());
    { auto drop = std::move(tx); }
    EXPECT_TRUE(weak.is_closed()) << "weak senders do not count as senders";
    EXPECT_EQ(copy.try_send(2), TrySend::closed);
    // The receiver drains what was sent, then sees the end instead of waiting forever.
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(1));
    auto end = rt.block_on(with_timeout(24h, rx.recv()));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, std::nullopt);
}

TEST(WeakSender, RefusedOnceTheReceiverIsGoneAndWhenEmpty) {
    auto [tx, rx] = make_channel<int>(1);
    WeakSender<int> weak = tx.downgrade();
    EXPECT_EQ(weak.try_send(1), TrySend::sent);
    EXPECT_EQ(weak.try_send(2), TrySend::full);
    { auto drop = std::move(rx); }
    EXPECT_EQ(weak.try_send(3), TrySend::closed);
    WeakSender<int> empty;
    EXPECT_TRUE(empty.is_closed());
    EXPECT_EQ(empty.try_send(4), TrySend::closed);
}

}  // namespace
}  // namespace quorvel::async
