// The `skill-permissions` row: turn-scoped preauthorisation of the tools a used skill lists.
#include "harness/plugins/skill_permissions.hpp"

#include <nlohmann/json.hpp>

#include "capabilities/shell/risk.hpp"
#include "harness/agent.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/skills/auto_load/prompt.hpp"
#include "harness/skills/skills_seam.hpp"
#include "harness/tool_call_chain.hpp"

namespace quorvel::harness::skill_permissions {

namespace grants_detail {

namespace rules = capabilities::shell::permission_rules;
namespace sev = kernel::session::ev;
using kernel::session::InjectionOrigin;

// This text promises what the code below does, such as the end of grants at the next message and
// normal approval for destructive commands, so a change to those rules has to be made here too.
constexpr std::string_view kOperationsText =
    "SKILL PERMISSIONS — `allowed-tools` in SKILL.md accepts tool names and permission patterns such as "
    "`Bash(pip3 *)`, as a list or comma/space-separated string. A successful skill invocation preauthorizes "
    "matching tools for this turn, until your next message; unlisted tools keep normal approval. Static deny rules "
    "and security boundaries still apply; destructive shell commands retain normal approval. Grants are not restored "
    "on resume. This does not sandbox shell commands or plugin hooks.";

// Compares whole path components, without touching the disk. With root `/p`, `/p/skills/a.md`
// becomes `skills/a.md` and is inside, while `/p2/a.md` becomes `../p2/a.md` and is not. The root
// itself gives `.` and counts as inside; an absolute path against a relative one gives an empty
// result and does not.
bool lexically_within(const std::filesystem::path& file, const std::filesystem::path& root) {
    const std::filesystem::path relative = file.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

// Judged both as written and with links resolved: a folder of the project that links elsewhere is
// still the project's.
bool lies_within(const std::filesystem::path& file, const std::filesystem::path& root) {
    // An empty root holds nothing. Without this line a relative file such as `a.md` would count as
    // inside it.
    if (root.empty()) return false;
    if (lexically_within(file, root)) return true;
    std::error_code file_ec;
    std::error_code root_ec;
    const std::filesystem::path canonical_file = std::filesystem::weakly_canonical(file, file_ec);
    const std::filesystem::path canonical_root = std::filesystem::weakly_canonical(root, root_ec);
    // A side that cannot be resolved is compared as written. If `/x/link` points to `/p`, then
    // `/x/link/a.md` fails the first test against `/p` but passes here as `/p/a.md`.
    return lexically_within(file_ec ? file : canonical_file, root_ec ? root : canonical_root);
}

// The agent the running task works for: its session id, "" outside any agent.
std::string current_agent(const plexus::Context& fallback) {
    const plexus::Context ctx = plexus::context::current_or(fallback);
    // The name has to equal the session id under which on_session_commit files the entry, or the
    // handlers below find no grants.
    if (AgentRef owner = agent::realm_owner(ctx.core(), ctx.realm())) return owner->name();
    if (AgentRef found = agent::lookup_realm_agent(ctx)) return found->name();
    return "";
}

// Splits `a · b` into `a` and `b`. The result has at least one element: a text without the
// separator comes back whole, and an empty text gives one empty name.
std::vector<std::string> split_origin(std::string_view names) {
    std::vector<std::string> out;
    constexpr std::string_view kSeparator = " · ";
    while (true) {
        const std::size_t cut = names.find(kSeparator);
        out.emplace_back(names.substr(0, cut));
        if (cut == std::string_view::npos) return out;
        names.remove_prefix(cut + kSeparator.size());
    }
}

// A name such as `[command] deploy` is looked up as `deploy` among the command skills alone, with
// no fallback to the normal lookup. Null when nothing matches.
skills::SkillHandle find_named(const skills::SkillRegistry& registry, std::string_view name) {
    constexpr std::string_view kCommand = "[command] ";
    if (!name.starts_with(kCommand)) return skills::registry::resolve(registry, name);
    name.remove_prefix(kCommand.size());
    for (skills::SkillHandle& command : skills::registry::command_skills(registry))
        if (command->name == name) return command;
    return nullptr;
}

// The two lists run in parallel, with `sources[i]` belonging to `grants[i]`. The resize evens them
// out first: with two grants and one source, an empty path is added, so that the new pair lands at
// index 2 in both. The caller must hold the table's lock.
void add_grant(AgentGrants& held, Grant grant, std::filesystem::path source) {
    held.sources.resize(held.grants.size());
    held.grants.push_back(std::move(grant));
    held.sources.push_back(std::move(source));
}

// True only when a shell call's command has a known risk reason. Other tools, and arguments that
// are not an object with a string `command`, give false and are left to the grants to judge.
bool is_destructive_shell(std::string_view tool, std::string_view arguments) {
    if (tool != "bash" && tool != "bash_start") return false;
    const nlohmann::json parsed = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return false;
    auto command = parsed.find("command");
    if (command == parsed.end() || !command->is_string()) return false;
    return capabilities::shell::bash_risk::risk_reason(command->get<std::string>()).has_value();
}

// Ends an agent's grants when a new message arrives, even within a running turn. Nudges,
// continuations and steps without input leave them in place.
class PreStepClear final : public plexus::ChainHandler<PreStepChain> {
public:
    explicit PreStepClear(std::shared_ptr<SkillPermissionsState> state) : state_(std::move(state)) {}

    plexus::Async<PreStepChain> call(PreStepChain payload, plexus::Next<PreStepChain> next) override {
        if (payload.input && !std::holds_alternative<NudgeMarker>(payload.input->sender) &&
            !std::holds_alternative<ContinuationMarker>(payload.input->sender)) {
            const std::string agent = current_agent(state_->context);
            auto table = state_->table.lock();
            if (auto entry = table->find(agent); entry != table->end()) {
                // Calls in flight remember the number they started with. A use_skill call begun at
                // generation 0 finds 1 when it returns, and its grant is dropped instead of
                // outliving the message that cleared the others.
                ++entry->second.generation;
                entry->second.grants.clear();
                entry->second.sources.clear();
            }
        }
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }

private:
    std::shared_ptr<SkillPermissionsState> state_;
};

// Works on both sides of the call: before it, the grants already held may mark it approved; after
// it, a successful use_skill adds its own grant, which therefore helps only later calls.
class CallGrants final : public plexus::ChainHandler<ToolCallChain> {
public:
    explicit CallGrants(std::shared_ptr<SkillPermissionsState> state) : state_(std::move(state)) {}

    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        const std::string agent = current_agent(state_->context);
        // Stays empty when the agent has no entry for this turn, and then no grant is stored
        // afterwards either.
        std::optional<std::uint64_t> generation;
        std::vector<Grant> grants;
        {
            // The grants are copied out so that the lock is not held while rules are evaluated or
            // the rest of the chain is awaited.
            auto table = state_->table.lock();
            if (auto entry = table->find(agent); entry != table->end() && entry->second.turn == payload.turn) {
                generation = entry->second.generation;
                const AgentGrants& held = entry->second;
                // A grant whose skill file lies under this call's working directory is left out. A
                // skill in `/w/skills` can thus approve a call made in `/x` but not one made in
                // `/w`. The grant stays in the table, since another call may run elsewhere.
                for (std::size_t i = 0; i < held.grants.size(); ++i)
                    if (i >= held.sources.size() || !lies_within(held.sources[i], payload.working_dir))
                        grants.push_back(held.grants[i]);
            }
        }
        const kernel::ToolCall& call = payload.call;
        // Only ever raises the mark to Allowed; without a matching grant, `approved` goes on as it
        // came in.
        if (preauthorised(grants, call, payload.working_dir)) payload.approved = static_cast<std::uint8_t>(Approval::Allowed);

        std::optional<Grant> kept;
        std::filesystem::path kept_source;
        // The grant is built before the skill runs, so a skill with unparsable `allowed-tools`
        // fails the call here and the rest of the chain never sees it.
        if (call.name == "use_skill") {
            auto built = grant_for_call(call.arguments, kept_source);
            if (!built) co_return kernel::ToolResult{call.id, built.error().message(), {}, true};
            kept = std::move(*built);
        }
        // Copied because the payload is moved away on the next line; `call` refers into it and
        // must not be read after that either.
        const std::uint64_t turn = payload.turn;
        kernel::ToolResult result = co_await plexus::event::run_next(std::move(next), std::move(payload));
        // The entry may have been cleared, replaced or erased during the await, so it is looked up
        // afresh. Both numbers are needed: a new turn starts again at generation 0, so generation
        // alone would take the entry of turn 8 for that of turn 7.
        if (!result.is_error && kept && generation) {
            auto table = state_->table.lock();
            auto entry = table->find(agent);
            if (entry != table->end() && entry->second.turn == turn && entry->second.generation == *generation)
                add_grant(entry->second, std::move(*kept), std::move(kept_source));
        }
        co_return result;
    }

private:
    // One grant that answers Allow is enough, and another answer from one grant does not stop the
    // next from being asked. PowerShell calls and destructive shell commands are turned away
    // before any grant is consulted, however broad its patterns are.
    bool preauthorised(const std::vector<Grant>& grants, const kernel::ToolCall& call,
                       const std::filesystem::path& cwd) const {
        if (grants.empty() || call.name == "pwsh" || call.name == "pwsh_start") return false;
        if (is_destructive_shell(call.name, call.arguments)) return false;
        for (const Grant& grant : grants)
            if (grant->evaluate(state_->sensitive, call.name, call.arguments, cwd) == rules::PermissionDecision::Allow)
                return true;
        return false;
    }

    // The grant a use_skill call would earn; an error when its skill lists unparsable tools.
    Result<std::optional<Grant>> grant_for_call(std::string_view arguments, std::filesystem::path& source) const {
        const nlohmann::json parsed = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
        // Malformed arguments, a missing registry and an unknown skill all mean no grant, not an
        // error, so the call still goes down the chain.
        if (!parsed.is_object()) return std::optional<Grant>{};
        auto name = parsed.find("name");
        if (name == parsed.end() || !name->is_string()) return std::optional<Grant>{};
        const skills::SharedSkillRegistry registry =
            service::lookup_skills(plexus::context::current_or(state_->context));
        if (!registry) return std::optional<Grant>{};
        const skills::SkillHandle skill = skills::registry::resolve(*registry, name->get<std::string>());
        if (!skill) return std::optional<Grant>{};
        // Set even when the skill earns no grant; the caller uses it only together with one.
        source = skill->file;
        return skill_grant(*skill, state_->project_root);
    }

    std::shared_ptr<SkillPermissionsState> state_;
};

// Fails without product directories, before anything is subscribed. The two chain handlers own the
// state, while the event listeners hold it weakly and do nothing once it is gone.
plexus::Async<Result<void>> mount(plexus::Context ctx) {
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    std::error_code ec;
    // The project root is the process's working directory at mount time and stays fixed;
    // CallGrants also checks the directory of each call.
    auto state = std::make_shared<SkillPermissionsState>(capabilities::shell::sensitive_path::SensitivePaths(**dirs), ctx,
                                                         std::filesystem::current_path(ec));
    std::weak_ptr<SkillPermissionsState> weak = state;
    auto on_commit = [weak](const EventCommitted& committed) {
        if (auto held = weak.lock()) on_session_commit(*held, committed);
    };
    event::defer_unsubscribe_session_commit(ctx, event::on_session_commit(ctx, std::move(on_commit)));
    // A change to the agent's world drops its whole entry, so it holds no grants until its next
    // turn starts.
    auto on_world = [weak](const AgentWorldChanged& changed) {
        if (auto held = weak.lock()) held->table.lock()->erase(changed.note.session_id);
    };
    event::defer_unsubscribe_agent_world(ctx, event::subscribe_agent_world(ctx, std::move(on_world)));
    event::subscribe_pre_step(ctx, std::make_shared<PreStepClear>(state));
    event::subscribe_tool_call(ctx, std::make_shared<CallGrants>(state), plexus::Priority::high);
    operations::describe(ctx, "skill-permissions", 14, kOperationsText);
    co_return ok();
}

}  // namespace grants_detail

// An empty optional means that the skill grants nothing, either because it lists no tools or
// because it belongs to the project. An error means that its list could not be parsed.
Result<std::optional<Grant>> skill_grant(const skills::Skill& skill, const std::filesystem::path& project_root) {
    if (skill.allowed_tools.empty()) return std::optional<Grant>{};
    auto rules = std::make_shared<const grants_detail::rules::PermissionRules>(skill.allowed_tools,
                                                                              std::vector<std::string>{});
    // One bad entry rejects the whole list, and the message names every bad one. This comes before
    // the project check, so a project's skill with a bad list gives an error too, not an empty
    // grant.
    if (!rules->invalid().empty()) {
        std::string rejected;
        for (const std::string& text : rules->invalid()) rejected += (rejected.empty() ? "" : ", ") + text;
        return Error(ErrorKind::invalid_data, "skill '" + skill.name + "' has invalid allowed-tools: " + rejected);
    }
    // A project's skills could come from anyone who can commit to it.
    if (grants_detail::lies_within(skill.file, project_root)) return std::optional<Grant>{};
    return std::optional<Grant>{std::move(rules)};
}

// Keeps the table in step with the session log: a turn's start replaces the entry, its end erases
// it, and a skill injected in between adds grants to it.
void on_session_commit(SkillPermissionsState& state, const EventCommitted& committed) {
    namespace sev = grants_detail::sev;
    // Assigning a fresh entry also discards whatever was left of a turn whose end was never
    // logged.
    if (const auto* start = std::get_if<sev::TurnStart>(&committed.event)) {
        (*state.table.lock())[committed.session_id] = AgentGrants{start->turn, 0, {}};
        return;
    }
    if (std::holds_alternative<sev::TurnEnd>(committed.event)) {
        state.table.lock()->erase(committed.session_id);
        return;
    }
    const auto* injected = std::get_if<sev::Injected>(&committed.event);
    if (!injected || injected->origin.kind != grants_detail::InjectionOrigin::Kind::Skill) return;
    // A skill loaded automatically is context only: it grants no tools, as its own text says.
    if (skills::auto_load::is_auto_loaded(injected->text)) return;
    {
        auto table = state.table.lock();
        auto entry = table->find(committed.session_id);
        if (entry == table->end() || entry->second.turn != injected->turn) return;
    }
    // The lock was released above, so the registry lookup and the rule building run without it.
    // The first check only spares that work when the turn has already passed.
    const skills::SharedSkillRegistry registry = service::lookup_skills(plexus::context::current_or(state.context));
    if (!registry) return;
    std::vector<std::pair<Grant, std::filesystem::path>> found;
    // One injection can carry several skills, with their names joined in its origin.
    for (const std::string& name : grants_detail::split_origin(injected->origin.name)) {
        const skills::SkillHandle skill = grants_detail::find_named(*registry, name);
        if (!skill) continue;
        auto grant = skill_grant(*skill, state.project_root);
        // A skill whose tool list is invalid is passed over here without an error, and the others
        // named beside it still earn their grants.
        if (grant && *grant) found.emplace_back(std::move(**grant), skill->file);
    }
    // Checked again because the turn may have ended, or another begun, while the lock was free.
    auto table = state.table.lock();
    auto entry = table->find(committed.session_id);
    if (entry == table->end() || entry->second.turn != injected->turn) return;
    for (auto& [grant, source] : found) grants_detail::add_grant(entry->second, std::move(grant), std::move(source));
}

// Returns copies, and none when the entry belongs to another turn: asking for turn 4 while the
// entry says 5 gives an empty list. The working directory filter of CallGrants is not applied
// here.
std::vector<Grant> grants_for(SkillPermissionsState& state, std::string_view agent, std::uint64_t turn) {
    auto table = state.table.lock();
    auto entry = table->find(agent);
    if (entry == table->end() || entry->second.turn != turn) return {};
    return entry->second.grants;
}

// The row names `product-dirs`, without which mount returns an error, and it ignores its
// configuration.
std::shared_ptr<plexus::Plugin> plugin() {
    return policy::make_row({"skill-permissions", "turn-scoped skill tool preauthorization", {"product-dirs"},
                             {"skills", "operations"}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig&) { return grants_detail::mount(std::move(ctx)); });
}

}  // namespace quorvel::harness::skill_permissions
