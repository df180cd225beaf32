// The command store, resolution by agent and command name, and running a resolved command.
#include "harness/commands.hpp"

#include "harness/seams.hpp"
#include "plexus/core.hpp"
#include "plexus/event.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness {

// Keeps commands in a list with one entry per name, ties each registration to the fiber that made
// it, and resolves an agent and command name to a pair ready to run. `register_command` inserts
// the command and defers its withdrawal to the fiber's end; `resolve` later reads the same list.
// By default a command refuses input with images and otherwise goes through `run`.
async::Task<CommandResult> Command::run_with_images(AgentRef agent, std::string input,
                                                    std::vector<kernel::ImageContent> images) {
    if (!images.empty()) co_return Error(ErrorKind::invalid_data, std::string(kNoImagesText));
    co_return co_await run(std::move(agent), std::move(input));
}

namespace event {
plexus::LedgerTicket subscribe_command(const plexus::Context& ctx, std::function<void(const CommandRan&)> handler) {
    return plexus::event::on<CommandRan>(ctx, std::move(handler));
}
}  // namespace event

}  // namespace quorvel::harness

namespace quorvel::harness::commands {

Result<void> insert(CommandRegistry& registry, CommandHandle command) {
    std::string name = command->spec().name;
    // Declared before the lock so that it is destroyed after it: a replaced command's destructor
    // then runs with the list unlocked.
    CommandHandle dropped;
    auto list = registry.commands.write();
    for (CommandHandle& existing : *list) {
        if (existing->spec().name != name) continue;
        // A yielding command gives way whichever comes first: a firm newcomer takes its slot here,
        // and a yielding newcomer is dropped below with success. Two firm commands of one name are
        // an error.
        if (existing->yields_to_others() && !command->yields_to_others()) {
            dropped = std::exchange(existing, std::move(command));
            return ok();
        }
        if (command->yields_to_others()) return ok();
        return Error("two rows register the command `" + name + "`; disable one");
    }
    list->push_back(std::move(command));
    return ok();
}

bool contains(const CommandRegistry& registry, std::string_view name) {
    auto list = registry.commands.read();
    for (const auto& command : *list)
        if (command->spec().name == name) return true;
    return false;
}

void withdraw_owner(CommandRegistry& registry, const Command* owner) {
    std::vector<CommandHandle> dropped;
    auto list = registry.commands.write();
    for (auto it = list->begin(); it != list->end();) {
        // Compares identity, not name, so a command that has since taken over the name stays
        // registered.
        if (it->get() == owner) {
            dropped.push_back(std::move(*it));
            it = list->erase(it);
        } else {
            ++it;
        }
    }
}

Result<void> register_command(const plexus::Context& ctx, CommandHandle command) {
    auto registry = plexus::service::require<plexus::seams::Commands>(ctx);
    if (!registry) return registry.error();
    // Taken before the handle is moved away, and used only for comparison, so it may outlive the
    // command.
    const Command* owner = command.get();
    if (auto registered = insert(**registry, std::move(command)); !registered) return registered.error();
    // Weak, so the deferred cleanup does not keep the registry alive and does nothing once it is
    // gone.
    std::weak_ptr<CommandRegistry> weak = *registry;
    plexus::context::defer_to_fiber(ctx.core(), ctx.fiber(), [weak, owner] {
        if (auto r = weak.lock()) withdraw_owner(*r, owner);
    });
    return ok();
}

namespace {
Error not_found(std::string_view agent_name, std::string_view command_name) {
    return Error(ErrorKind::not_found,
                 "no command `" + std::string(command_name) + "` for agent `" + std::string(agent_name) + "`");
}
}  // namespace

// An unknown agent, no visible registry and a command the agent does not accept all give the same
// `not_found` error.
Result<ResolvedCommand> resolve(plexus::PlexusCore& core, plexus::RealmId realm, std::string_view agent_name,
                                std::string_view command_name) {
    AgentRef agent = agent::find_by_name(core, realm, agent_name);
    if (!agent) return not_found(agent_name, command_name);
    auto registry = service::lookup_commands(core, realm);
    if (!registry) return not_found(agent_name, command_name);
    auto list = registry->commands.read();
    for (const auto& command : *list)
        if (command->spec().name == command_name && command->accepts(*agent)) return ResolvedCommand{agent, command};
    return not_found(agent_name, command_name);
}

}  // namespace quorvel::harness::commands
