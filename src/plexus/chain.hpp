// Interceptor chains: handlers that wrap an asynchronous operation, outermost first.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>


#include "plexus/async.hpp"
#include "plexus/event.hpp"
#include "plexus/realm.hpp"

namespace quorvel::plexus {

// A chain event type E names its payload and result:
//   struct ToolCallChain { using Payload = ...; using Output = ...; };
template <typename E>
concept ChainEvent = requires {
    typename E::Payload;
    typename E::Output;
};

template <ChainEvent E>
using Terminal = std::function<Async<typename E::Output>(typename E::Payload)>;

template <ChainEvent E>
class Next;

template <ChainEvent E>
class ChainHandler {
public:
    virtual ~ChainHandler() = default;
    // Pass on with event::run_next (changed payload or not), or stop by returning a result.
    virtual Async<typename E::Output> call(typename E::Payload payload, Next<E> next) = 0;
};

// The rest of a running chain: the handlers still to run and the terminal operation. The list
// is the snapshot taken when the chain started; handlers outside the emitter's view are skipped.
template <ChainEvent E>
class Next {
public:
    Next(std::shared_ptr<const HandlerList> list, std::size_t position, RealmId realm,
         std::shared_ptr<RealmTree> realms, std::shared_ptr<const Terminal<E>> terminal)
        : list_(std::move(list)), position_(position), realm_(realm), realms_(std::move(realms)),
          terminal_(std::move(terminal)) {}

private:
    template <ChainEvent F>
    friend Async<typename F::Output> run_next_impl(Next<F> next, typename F::Payload payload);

    std::shared_ptr<const HandlerList> list_;
    std::size_t position_;
    RealmId realm_;
    std::shared_ptr<RealmTree> realms_;
    std::shared_ptr<const Terminal<E>> terminal_;
};

template <ChainEvent E>
Async<typename E::Output> run_next_impl(Next<E> next, typename E::Payload payload) {
    if (next.list_) {
        const HandlerList& list = *next.list_;
        for (std::size_t i = next.position_; i < list.size(); ++i) {
            const HandlerRecord& record = list[i];
            if (record.kind != type_key<ChainHandler<E>>()) continue;
            if (!realm::is_visible(*next.realms_, record.realm, next.realm_)) continue;
            auto* handler = static_cast<ChainHandler<E>*>(record.handler.get());
            Next<E> rest(next.list_, i + 1, next.realm_, next.realms_, next.terminal_);
            co_return co_await handler->call(std::move(payload), std::move(rest));
        }
    }
    co_return co_await (*next.terminal_)(std::move(payload));
}

namespace event {

template <ChainEvent E>
Async<typename E::Output> run_next(Next<E> next, typename E::Payload payload) {
    return run_next_impl<E>(std::move(next), std::move(payload));
}

// Runs the visible chain handlers of E around `terminal`; with none, the terminal runs directly.
template <ChainEvent E>
Async<typename E::Output> run_chain(const Context& ctx, typename E::Payload payload, Terminal<E> terminal) {
    EventBus& bus = ctx.core().bus;
    Next<E> next(snapshot(bus, type_key<E>()), 0, ctx.realm(), bus.realms,
                 std::make_shared<const Terminal<E>>(std::move(terminal)));
    return run_next_impl<E>(std::move(next), std::move(payload));
}

// Subscribes a chain handler of E for the context's fiber.
template <ChainEvent E>
LedgerTicket subscribe_chain(const Context& ctx, std::shared_ptr<ChainHandler<E>> handler,
                             Priority priority = Priority::normal) {
    std::uint64_t id = subscribe(ctx.core().bus, type_key<E>(), ctx.realm(), priority, std::move(handler),
                                 type_key<ChainHandler<E>>());
    return defer_unsubscribe<E>(ctx, id);
}

// A chain handler from a function object with the signature of ChainHandler::call.
template <ChainEvent E, typename F>
std::shared_ptr<ChainHandler<E>> chain_handler(F function) {
    struct Adapter final : ChainHandler<E> {
        explicit Adapter(F f) : f(std::move(f)) {}
        Async<typename E::Output> call(typename E::Payload payload, Next<E> next) override {
            return f(std::move(payload), std::move(next));
        }
        F f;
    };
    return std::make_shared<Adapter>(std::move(function));
}

}  // namespace event

}  // namespace quorvel::plexus
