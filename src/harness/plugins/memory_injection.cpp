// Committing the memory block in the first turn.
#include "harness/plugins/memory_injection.hpp"

#include "harness/seams.hpp"
#include "harness/session.hpp"

namespace quorvel::harness::memory {

// Writes the stored memory text to the session log of the realm the current task runs in. If turn
// 1 finds no session, the text is not logged later, because other turns return at once.
void inject_on_first_turn(const FirstTurnInjection& state, const TurnStarting& event) {
    if (event.turn != 1) return;
    const plexus::Context ctx = plexus::context::current_or(state.context);
    std::shared_ptr<Session> session = service::lookup_realm_session(ctx.core(), ctx.realm());
    if (!session) return;
    using kernel::session::InjectionOrigin;
    session::commit(ctx.core(), ctx.realm(), *session,
                    kernel::session::ev::Injected{1, state.text, InjectionOrigin::simple(InjectionOrigin::Kind::Memory)});
}

}  // namespace quorvel::harness::memory
