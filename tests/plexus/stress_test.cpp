// Concurrency: subscribe/emit/unsubscribe and fill/withdraw/lookup racing across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"
#include "plexus/realm.hpp"
#include "plexus/service.hpp"

namespace quorvel::plexus {
namespace {

// Races worker threads over one shared app and checks totals that must hold however the threads
// interleave. In the first two tests each worker uses a fiber of its own while a background thread
// keeps emitting or reading until the stop flag is set. The last test instead has all workers
// share a set of fibers, some adding cleanups while others tear the fibers down. Results are read
// after the threads have been joined.
constexpr int kThreads = 4;
constexpr int kRounds = 500;

// Workers send their index from 0 to 3; the background emitter sends -1, which matches no worker.
struct Tick {
    int thread = 0;
};
struct Slot {
    int owner = 0;
};
struct SlotSeam {
    static constexpr std::string_view name = "slot";
    using Service = Slot;
};

// Each thread gets its own copy of body and its index. Returning only after all joins keeps the
// caller's captured locals alive and lets it read plain results afterwards.
template <typename F>
void in_threads(int count, F body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
    for (auto& thread : threads) thread.join();
}

TEST(StressTest, SubscribeEmitUnsubscribeAcrossThreads) {
    App app = context::new_root_context({}, {});
    Context root = app.root_context();
    Context child = realm::create_child(root);
    std::atomic<bool> stop = false;
    std::atomic<long> background = 0;

    std::thread emitter([&] {
        while (!stop) event::emit(child, Tick{-1});
    });
    // Plain integers: only worker t emits ticks carrying t, so the handler raises slot t for that
    // worker's emits alone.
    std::vector<int> own_seen(kThreads, 0);
    in_threads(kThreads, [&](int t) {
        // Odd workers subscribe in the child realm and even ones in the root, so both realms'
        // subscriptions change during the race.
        Context ctx(app.core, fiber::spawn(app.core->fibers, "t" + std::to_string(t), "stress"),
                    t % 2 ? child.realm() : root.realm());
        for (int i = 0; i < kRounds; ++i) {
            LedgerTicket ticket = event::on<Tick>(
                ctx,
                [&, t](const Tick& tick) {
                    if (tick.thread == t) ++own_seen[t];
                    else background.fetch_add(1, std::memory_order_relaxed);
                },
                i % 3 ? Priority::normal : Priority::high);
            // The subscription is withdrawn right after this, so the handler has to have run by
            // the time emit returns for the count to reach kRounds.
            event::emit(ctx, Tick{t});
            fiber::withdraw_now(ticket);
        }
        fiber::tear_down(app.core->fibers, ctx.fiber());
    });
    // The emitter is stopped after the workers are done, so it competes with them for the whole
    // run.
    stop = true;
    emitter.join();

    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(own_seen[t], kRounds) << "thread " << t;
    auto left = event::snapshot(app.core->bus, type_key<Tick>());
    EXPECT_TRUE(!left || left->empty());
}

TEST(StressTest, FillWithdrawLookupAcrossThreads) {
    App app = context::new_root_context({}, {});
    Context root = app.root_context();
    // Two levels below the root, so each lookup has to climb past two realms that hold no filling.
    Context deep = realm::create_child(realm::create_child(root));
    std::atomic<bool> stop = false;
    std::atomic<long> wrong = 0;

    std::thread reader([&] {
        while (!stop) {
            auto slot = service::lookup<SlotSeam>(deep);
            // Finding nothing is normal between fillings; an owner outside 0 to 3 would mean a
            // damaged slot was read.
            if (slot && (slot->owner < 0 || slot->owner >= kThreads)) ++wrong;
            (void)service_mounted_by_name(*app.core, deep.realm(), "slot");
            (void)service::visible_seams(*app.core, deep.realm());
        }
    });
    std::atomic<int> holders = 0;
    std::atomic<long> refused = 0;
    in_threads(kThreads, [&](int t) {
        Context ctx(app.core, fiber::spawn(app.core->fibers, "t" + std::to_string(t), "stress"), root.realm());
        for (int i = 0; i < kRounds; ++i) {
            auto ticket = service::fill<SlotSeam>(ctx, std::make_shared<Slot>(Slot{t}));
            // Another worker holds the key at this moment. That is an expected outcome, and the
            // round is skipped because there is no ticket to withdraw.
            if (!ticket) {
                ++refused;
                continue;
            }
            if (holders.fetch_add(1) != 0) ++wrong;  // at most one holder at a time
            auto seen = service::lookup<SlotSeam>(deep);
            // While this worker holds the key, the lookup must find its own slot.
            if (!seen || seen->owner != t) ++wrong;
            // Has to come before the withdrawal. Once the key is free another worker may fill it
            // and raise the count, and a late decrement would make that look like two holders.
            holders.fetch_sub(1);
            fiber::withdraw_now(*ticket);
        }
        fiber::tear_down(app.core->fibers, ctx.fiber());
    });
    stop = true;
    reader.join();

    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(service::lookup<SlotSeam>(deep));
}

TEST(StressTest, EveryCleanupRunsOnceUnderRacingTearDowns) {
    App app = context::new_root_context({}, {});
    std::atomic<long> ran = 0;
    std::vector<FiberId> fibers;
    for (int i = 0; i < 200; ++i) fibers.push_back(fiber::spawn(app.core->fibers, "f", "f"));
    in_threads(kThreads, [&](int t) {
        for (FiberId id : fibers) {
            // Workers 0 and 2 each defer one cleanup per fiber while 1 and 3 tear the same fibers
            // down, giving 2 * 200 = 400 cleanups in all.
            if (t % 2 == 0) context::defer_to_fiber(*app.core, id, [&] { ++ran; });
            else fiber::tear_down(app.core->fibers, id);
        }
    });
    // Ends fibers that still hold cleanups deferred during the race; repeating a teardown must not
    // run a cleanup again.
    for (FiberId id : fibers) fiber::tear_down(app.core->fibers, id);
    // Cleanups deferred after a fiber ended were dropped; none ran twice and none leaked.
    EXPECT_LE(ran.load(), 2L * 200);
    long registered_late = 0;
    {
        auto root = fiber::get(app.core->fibers, 0);
        auto ledger = root->ledger.lock();
        // Counts the cleanups held by fiber 0, which is not among the 200 fibers torn down.
        registered_late = static_cast<long>(ledger->slots.size());
    }
    // Each cleanup must be accounted for once, as run or as held by fiber 0: if 390 ran, 10 slots
    // must remain.
    EXPECT_EQ(ran.load() + registered_late, 2L * 200);
}

}  // namespace
}  // namespace quorvel::plexus
