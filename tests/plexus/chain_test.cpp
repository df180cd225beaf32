// Interceptor chains: pass on, change the payload, stop, change the result, realm filtering.
#include "plexus/chain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/realm.hpp"
#include "plexus/test_run.hpp"

namespace quorvel::plexus {
namespace {

// Builds interceptor chains for one string-to-string call type and checks which handlers run, in
// what order, and what the caller gets back. The fixture's add subscribes a coroutine that logs
// the payload it saw and then acts as its Act says, while run starts the chain with a terminal
// function that logs too. Both write to the shared trace, so a test compares one list to see the
// whole path inward. Handlers must be added before run, and trace must be cleared between runs
// whose lines should stay apart.
struct Call {
    using Payload = std::string;
    using Output = std::string;
};

enum class Act { pass, change_payload, stop, change_result };

class ChainTest : public ::testing::Test {
protected:
    App app = context::new_root_context({}, {});
    Context root = app.root_context();
    std::vector<std::string> trace;

    // The handler belongs to the fiber and realm of ctx, so that argument decides both who sees it
    // and when it goes away. It writes to trace through this, so it must not run after the fixture
    // is gone.
    void add(std::string name, Act act, Context ctx, Priority priority = Priority::normal) {
        event::subscribe_chain<Call>(
            ctx,
            event::chain_handler<Call>([this, name, act](std::string payload, Next<Call> next) -> Async<std::string> {
                trace.push_back(name + " sees " + payload);
                switch (act) {
                    case Act::pass: co_return co_await event::run_next(std::move(next), std::move(payload));
                    case Act::change_payload:
                        // The next handler gets the extended string: h0 turns "p" into "p+h0", and
                        // the terminal then answers "done(p+h0)".
                        co_return co_await event::run_next(std::move(next), payload + "+" + name);
                    // Returning without using next ends the chain here, so later handlers and the
                    // terminal leave no line in trace.
                    case Act::stop: co_return "stopped by " + name;
                    case Act::change_result:
                        // The suffix is added after the inner call has finished, so the first
                        // handler adds its text last: "done(p)", then " via h1", then " via h0".
                        co_return(co_await event::run_next(std::move(next), std::move(payload))) + " via " + name;
                }
                co_return "";
            }),
            priority);
    }

    std::string run(const Context& from, std::string payload = "p") {
        return testing::run_async(event::run_chain<Call>(from, std::move(payload), [this](std::string p) -> Async<std::string> {
            trace.push_back("terminal sees " + p);
            co_return "done(" + p + ")";
        }));
    }
};

using Lines = std::vector<std::string>;

TEST_F(ChainTest, HandlersDecideWhatRuns) {
    struct Case {
        const char* label;
        std::vector<Act> acts;
        std::string result;
        Lines trace;
    };
    const std::vector<Case> cases{
        {"no handlers", {}, "done(p)", {"terminal sees p"}},
        {"all pass", {Act::pass, Act::pass}, "done(p)", {"h0 sees p", "h1 sees p", "terminal sees p"}},
        {"second stops", {Act::pass, Act::stop, Act::pass}, "stopped by h1", {"h0 sees p", "h1 sees p"}},
        {"payload changed", {Act::change_payload, Act::pass}, "done(p+h0)",
         {"h0 sees p", "h1 sees p+h0", "terminal sees p+h0"}},
        {"outermost wraps last", {Act::change_result, Act::change_result}, "done(p) via h1 via h0",
         {"h0 sees p", "h1 sees p", "terminal sees p"}},
    };
    for (const Case& c : cases) {
        // A new app per case keeps the handlers of earlier cases out of this chain; trace is
        // shared by the cases and is cleared by hand.
        App fresh = context::new_root_context({}, {});
        Context ctx = fresh.root_context();
        trace.clear();
        for (std::size_t i = 0; i < c.acts.size(); ++i) add("h" + std::to_string(i), c.acts[i], ctx);
        EXPECT_EQ(run(ctx), c.result) << c.label;
        EXPECT_EQ(trace, c.trace) << c.label;
    }
}

TEST_F(ChainTest, PriorityAndRealmDecideTheOrder) {
    Context child = realm::create_child(root);
    Context sibling = realm::create_child(root);
    add("normal", Act::pass, root);
    add("child", Act::pass, child, Priority::high);
    add("high", Act::pass, root, Priority::high);
    // Both high handlers precede "normal", though it was registered first. A run from child also
    // takes in the root's handlers, while the run from sibling below must not see "child".
    run(child);
    EXPECT_EQ(trace, (Lines{"child sees p", "high sees p", "normal sees p", "terminal sees p"}));
    trace.clear();
    run(sibling);
    EXPECT_EQ(trace, (Lines{"high sees p", "normal sees p", "terminal sees p"}));
}

TEST_F(ChainTest, NotificationHandlersAreNotChainHandlers) {
    int notified = 0;
    // A notification on the same type key: the chain must neither call it nor count it as a link.
    event::on<Call>(root, [&](const Call&) { ++notified; });
    EXPECT_EQ(run(root), "done(p)");
    EXPECT_EQ(notified, 0);
}

TEST_F(ChainTest, HandlerGoneWithItsFiber) {
    Context row(app.core, fiber::spawn(app.core->fibers, "row", "row"), 0);
    add("row", Act::stop, row);
    EXPECT_EQ(run(root), "stopped by row");
    // Nothing is unsubscribed by hand; ending the fiber is enough to drop the handler, so the
    // terminal answers again.
    fiber::tear_down(app.core->fibers, row.fiber());
    EXPECT_EQ(run(root), "done(p)");
}

TEST_F(ChainTest, HandlerRemovedMidChainStillRunsInThatChain) {
    Context later(app.core, fiber::spawn(app.core->fibers, "later", "later"), 0);
    event::subscribe_chain<Call>(root, event::chain_handler<Call>([&](std::string p, Next<Call> next) -> Async<std::string> {
        // The first handler ends the fiber owning the second before passing on. The running chain
        // still reaches "later", so it must keep that handler alive itself; the next run no longer
        // finds it.
        fiber::tear_down(app.core->fibers, later.fiber());
        co_return co_await event::run_next(std::move(next), std::move(p));
    }));
    add("later", Act::change_result, later);
    EXPECT_EQ(run(root), "done(p) via later");
    EXPECT_EQ(run(root), "done(p)");
}

}  // namespace
}  // namespace quorvel::plexus
