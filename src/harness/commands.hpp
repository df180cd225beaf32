// Commands: the interface, the store of the `commands` seam, resolution by name and running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/task.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "harness/agent.hpp"
#include "base/rw_guarded.hpp"
#include "kernel/message.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness {

struct HarnessCommandSpec {
    std::string name;
    std::string description;
    std::optional<std::string> usage;
    bool first_flag = false;
    bool skill_flag = false;
    std::uint8_t argument_mode = 3;
    bool operator==(const HarnessCommandSpec&) const = default;
};

// What a command answers: a reply text, or an error.
using CommandResult = Result<std::string>;

inline constexpr std::string_view kNoImagesText = "This command does not accept images";

class Command {
public:
    virtual ~Command() = default;
    virtual HarnessCommandSpec spec() const = 0;
    virtual bool accepts(const Agent& /*agent*/) const { return true; }
    virtual async::Task<CommandResult> run(AgentRef agent, std::string input) = 0;
    // An answer without waiting; none by default.
    virtual std::optional<CommandResult> run_now(const AgentRef& /*agent*/, std::string_view /*input*/) {
        return std::nullopt;
    }
    // Input that carries images: refused with kNoImagesText unless the command takes images.
    virtual async::Task<CommandResult> run_with_images(AgentRef agent, std::string input,
                                                       std::vector<kernel::ImageContent> images);
    // True for a command whose run_with_images takes images, so callers can refuse before running.
    virtual bool accepts_images() const { return false; }
    // A default that another registration of the same name may replace.
    virtual bool yields_to_others() const { return false; }
};

using CommandHandle = std::shared_ptr<Command>;

struct AgentDescription;  // harness/describe.hpp

// Published while an agent is described to a front end, with its commands: handlers change the
// description record in place, under its lock.
struct CommandRan {
    Guarded<AgentDescription>& description;
};

namespace event {
// Subscribes `handler` to CommandRan until the context's fiber ends.
plexus::LedgerTicket subscribe_command(const plexus::Context& ctx, std::function<void(const CommandRan&)> handler);
}  // namespace event

}  // namespace quorvel::harness

namespace quorvel::plexus {
class CommandRegistry {
public:
    quorvel::RwGuarded<std::vector<harness::CommandHandle>> commands{"commands poisoned"};
};
}  // namespace quorvel::plexus

namespace quorvel::harness {

using plexus::CommandRegistry;

struct ResolvedCommand {
    AgentRef agent;
    CommandHandle command;
};

namespace commands {

Result<void> insert(CommandRegistry& registry, CommandHandle command);
bool contains(const CommandRegistry& registry, std::string_view name);
void withdraw_owner(CommandRegistry& registry, const Command* owner);
// Registers in the context's `commands` seam until the context's fiber ends.
Result<void> register_command(const plexus::Context& ctx, CommandHandle command);
// Every failure is the same not-found error.
Result<ResolvedCommand> resolve(plexus::PlexusCore& core, plexus::RealmId realm, std::string_view agent_name,
                                std::string_view command_name);
// Running by name, which reports through a feed's channel, is declared with the feed.

}  // namespace commands

}  // namespace quorvel::harness
