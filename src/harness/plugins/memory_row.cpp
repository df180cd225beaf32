// The `memory` row's mount, its commands and its first-turn injection.
#include "harness/plugins/memory_row.hpp"

#include <chrono>

#include "base/async/runtime.hpp"
#include "capabilities/memory/prompt.hpp"
#include "capabilities/tools/memory_tool.hpp"
#include "harness/agent.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/memory_injection.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "i18n/lookup.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::memory_row {

namespace memory_row_detail {

namespace fs = std::filesystem;
namespace mem = capabilities::memory;
using i18n::TextMsgId;

// Mounts the memory row and supplies its three commands. mount_memory resolves paths from the
// configuration into one MemorySetup, renders the memory block a single time, and then registers
// the tool, the commands, the operations text and, if enabled, the first-turn injection. After the
// render the setup is shared as const, so commands can read it from worker threads without a lock.
// Command runs and the render go through spawn_blocking, which keeps file access off the
// coroutine's thread.
std::string tr(TextMsgId id) { return i18n::tr_text(i18n::TextMsg(id)).into_string(); }

// One class serves all three commands; they differ in name, help texts and the default action
// handed to the parser.
class MemoryCommand final : public Command {
public:
    MemoryCommand(std::string name, std::string default_action, TextMsgId description, TextMsgId hint,
                  std::shared_ptr<const MemorySetup> setup)
        : name_(std::move(name)), default_action_(std::move(default_action)), description_(description),
          hint_(hint), setup_(std::move(setup)) {}

    // Description and usage are stored as message ids and translated on each call, so they are not
    // fixed at mount.
    HarnessCommandSpec spec() const override {
        HarnessCommandSpec spec;
        spec.name = name_;
        spec.description = tr(description_);
        spec.usage = tr(hint_);
        return spec;
    }

    async::Task<CommandResult> run(AgentRef agent, std::string input) override {
        std::vector<LogRecord> log;
        // The log is copied before the work moves to another thread. Without an agent it stays
        // empty, and the report then describes a session that has not started.
        if (agent) log = session::log_events(*agent->session());
        // The job owns all it needs: a shared pointer to the setup and its own action, input and
        // log. It therefore does not touch the agent or this command object while running.
        auto job = [setup = setup_, action = default_action_, input = std::move(input), log = std::move(log)] {
            return run_memory_command(*setup, action, input, log, std::chrono::system_clock::now());
        };
        co_return co_await async::spawn_blocking(std::move(job));
    }

private:
    std::string name_;
    std::string default_action_;
    TextMsgId description_;
    TextMsgId hint_;
    std::shared_ptr<const MemorySetup> setup_;
};

// Built from the resolved paths, so overrides in the configuration show up in the text. The
// injection flag repeats the setting and does not say whether there is a block: with an empty
// block it still reads true, although no handler is subscribed.
std::string operations_text(const MemorySetup& setup, const mem::MemoryStorePaths& paths) {
    const std::string project = mem::memory_target(paths, "project", setup.project_root).path.string();
    const std::string local = mem::memory_target(paths, "local", setup.project_root).path.string();
    return "MEMORY \u2014 three file-backed scopes:\n  global   " + setup.global.string() +
           "   (every project)\n  project  " + project + "   (this repo, committed)\n  local    " + local +
           "   (this repo on this machine only)\nFirst-turn injection enabled for new sessions: " +
           (setup.inject ? "true" : "false") +
           ". Memory is what someone chose to state; for everything that was merely *said*, use `recall` instead. "
           "/memory shows latest disk selection separately from session-logged injection. /memory --topic TOPIC "
           "filters entries; /memory pin|unpin ID sets priority; /memory update ID [--topic TOPIC] [--status "
           "active|outdated|deprecated] [CONTENT] updates that scoped record; /forget --id ID deprecates it "
           "reversibly. /remember --ttl-days N CONTENT sets an optional expiry; /memory update ID --ttl-days N renews "
           "it, --clear-expiry removes it; /memory --expired or --expiring-within N lists affected entries. Expiry "
           "excludes entries from new session selection, retaining files and existing logged context. "
           "--global/--project/--local select a scope (project is the mutation default). Optional knowledge routing "
           "index: " +
           setup.knowledge_index.string() +
           ". When injection is enabled only its bounded index is included; read relevant linked files on demand with "
           "existing file/search tools. Missing index means no knowledge library; create it to opt in.";
}

// Takes config by value, so the copy lives in the coroutine frame and survives the suspension
// below.
plexus::Async<Result<void>> mount_memory(plexus::Context ctx, plexus::RowConfig config) {
    auto row = plexus::row_config::read_for_mount<plexus::MemoryRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // Product directories are mandatory, and the mount fails without them. The toolbox further
    // down is optional.
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();

    auto setup = std::make_shared<MemorySetup>();
    std::error_code ec;
    // The error_code overload returns an empty path instead of throwing when the working directory
    // cannot be read; the next line then falls back to ".".
    setup->project_root = row->project_root ? fs::path(*row->project_root) : fs::current_path(ec);
    if (setup->project_root.empty()) setup->project_root = ".";
    // A trailing slash leaves filename() empty, so the parent is asked instead: "/work/app/" gives
    // "app". For "/" both are empty, and the name becomes "project".
    const fs::path last = setup->project_root.lexically_normal().filename().empty()
                              ? setup->project_root.lexically_normal().parent_path().filename()
                              : setup->project_root.lexically_normal().filename();
    setup->project_name = last.empty() ? "project" : last.string();
    setup->dirs = **dirs;
    const fs::path dot_dir = setup->project_root / setup->dirs.project_dir_name;
    setup->global = row->global ? fs::path(*row->global) : mem::memory_store_paths(setup->dirs).global_file;
    // Joined to the project root, so a relative setting is resolved there, while an absolute one
    // replaces the root under the rules of operator/. The global path above is used as given.
    setup->knowledge_index = row->knowledge_index ? setup->project_root / *row->knowledge_index
                                                  : dot_dir / "knowledge" / "INDEX.md";
    setup->inject = row->inject;

    // Must carry the same global override as the setup, since both the render and the memory tool
    // use these paths.
    mem::MemoryStorePaths paths = mem::memory_store_paths(setup->dirs);
    paths.global_file = setup->global;
    auto prepare = [setup, paths] {
        return mem::memory_render_prompt(mem::memory_target(paths, "global", setup->project_root),
                                         mem::memory_target(paths, "project", setup->project_root),
                                         mem::memory_target(paths, "local", setup->project_root),
                                         setup->project_name, setup->knowledge_index)
            .text;
    };
    // Rendered once per mount: entries changed later do not alter the text that is injected. The
    // setup can still be written here because nothing else has received it yet.
    setup->prepared = co_await async::spawn_blocking(std::move(prepare));

    // Without a toolbox the agent gets no memory tool, but the commands are still registered. A
    // failed registration aborts the mount.
    if (auto toolbox = service::lookup_tools(ctx.core(), ctx.realm())) {
        std::vector<kernel::ToolHandle> tools{std::make_shared<capabilities::tools::MemoryTool>(paths, setup->project_root)};
        if (auto registered = tools::register_tool(ctx, toolbox, std::move(tools)); !registered)
            co_return std::move(registered).error();
    }
    // From here on the setup is handed out as const and is no longer modified.
    std::shared_ptr<const MemorySetup> shared = setup;
    for (std::string_view name : {"memory", "remember", "forget"})
        if (auto registered = commands::register_command(ctx, memory_command(name, shared)); !registered)
            co_return std::move(registered).error();
    operations::describe_owned(ctx, "memory", 11, operations_text(*setup, paths));

    // With nothing to inject, or injection switched off, no handler is subscribed at all, so
    // inject_on_first_turn can commit its text without checking for an empty block.
    if (!setup->prepared.empty() && setup->inject) {
        // The handler keeps its own copy of the text and context, so it does not depend on the
        // setup staying alive.
        auto on_start = [state = memory::FirstTurnInjection{setup->prepared, ctx}](const TurnStarting& started) {
            memory::inject_on_first_turn(state, started);
        };
        plexus::event::on<TurnStarting>(ctx, std::move(on_start));
    }
    co_return ok();
}

}  // namespace memory_row_detail

// A name other than "remember" or "forget" yields the general command, whose default action is
// "list".
CommandHandle memory_command(std::string_view name, std::shared_ptr<const MemorySetup> setup) {
    using memory_row_detail::MemoryCommand;
    using i18n::TextMsgId;
    if (name == "remember")
        return std::make_shared<MemoryCommand>("remember", "remember", TextMsgId::RememberOneLineCarried,
                                               TextMsgId::TopicTopicSourceSource, std::move(setup));
    if (name == "forget")
        return std::make_shared<MemoryCommand>("forget", "forget", TextMsgId::DeleteOneOfThe, TextMsgId::KeywordIdID,
                                               std::move(setup));
    return std::make_shared<MemoryCommand>("memory", "list", TextMsgId::ViewFilterAndManage,
                                           TextMsgId::TopicTopicStatusState, std::move(setup));
}

// The configuration arrives by reference and is copied into mount_memory's parameter on the call,
// so the reference need not outlive the coroutine's suspension.
std::shared_ptr<plexus::Plugin> plugin() {
    return policy::make_row({"memory", "inject memory.md on the first turn, and let the agent write it back",
                             {"product-dirs"}, {"tools", "operations", "commands"}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return memory_row_detail::mount_memory(std::move(ctx), config);
                            });
}

}  // namespace quorvel::harness::memory_row
