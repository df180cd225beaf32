// A coding session for rewind tests: a git work tree in a scratch folder, real runtime parts bound
// to a native session with its code rewind store, turns recorded as a turn's checkpoint hook
// records them (a capture before, the point saved after), and a scripted runtime over the parts.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/rewind_ledger.hpp"
#include "capabilities/session/rewind_store.hpp"
#include "capabilities/session/session_rewind_store.hpp"
#include "coding/parts/build_runtime_parts.hpp"
#include "coding/parts/parts_services.hpp"
#include "coding/parts/workspace_stores.hpp"
#include "coding/runtime/rewind_records.hpp"
#include "coding/runtime/runtime_settings.hpp"
#include "coding/runtime/undo_fixture.hpp"
#include "coding/runtime/undo_records.hpp"
#include "support/env_of.hpp"
#include "support/git_repo.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::testing {

namespace rewind_fixture {

namespace fs = std::filesystem;
namespace cs = capabilities::session;
namespace ev = kernel::session::ev;

// The output of a shell command run in `dir`; empty when it failed.
inline std::string shell_output(const fs::path& dir, const std::string& script) {
    const std::string command = "cd '" + dir.string() + "' && " + script + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The work tree's tree id as git sees it, through a throwaway index so nothing else is touched.
inline std::string work_tree_id(const fs::path& work) {
    const fs::path index = work.parent_path() / "throwaway.index";
    fs::remove(index);
    const std::string env = "GIT_INDEX_FILE='" + index.string() + "' ";
    std::string id = shell_output(work, env + "git add -A && " + env + "git write-tree");
    fs::remove(index);
    return id;
}

}  // namespace rewind_fixture

class RewindSession {
public:
    using Path = std::filesystem::path;

    // `files` plain files under src/ besides README; an existing session is resumed when
    // `resume_id` is given.
    explicit RewindSession(Path scratch, std::size_t files = 3, std::optional<std::string> resume_id = std::nullopt,
                           bool code_rewind = true)
        : scratch_(std::move(scratch)) {
        namespace rf = rewind_fixture;
        if (!resume_id) {
            std::filesystem::remove_all(scratch_);
            init_git_repo(work());
            for (std::size_t i = 0; i < files; ++i) write_text(work() / "src" / ("f" + std::to_string(i) + ".txt"), "v0 " + std::to_string(i) + "\n");
            run_in(work(), "git add -A && git commit -q -m files");
        }
        config_.settings.working_dir = work();
        config_.settings.product_dirs.user_data_dir = scratch_ / "data";
        config::ResolvedModel model;
        model.model = "scripted-model";
        model.provider = "scripted";
        config_.settings.model = model;
        EnvSnapshot::Map vars{{"PATH", "/usr/bin:/bin"}};
        if (!code_rewind) vars["QUORVEL_CODE_REWIND"] = "off";
        env_ = test_support::env_of(vars);
        services_ = coding::parts::standin_services();
        services_.skill_dirs = [this](const coding::runtime::RuntimeConfig&, const coding::parts::PartsRequest&) {
            coding::parts::SkillDirs dirs;
            dirs.roots = {scratch_ / "no-skills"};
            return dirs;
        };
        coding::parts::PartsRequest request;
        if (resume_id) request.session_choice.value = coding::parts::SessionChoice::Resume{*resume_id};
        async::Runtime builder;
        auto built = builder.block_on(coding::parts::build_runtime_parts(std::nullopt, request, {}, config_,
                                                                         /*defer_session_files=*/false, env_, services_));
        if (!built) throw std::runtime_error("runtime parts: " + built.error().to_string());
        parts_.emplace(std::move(*built));
        id_ = *parts_->session.session_id;
        dir_ = parts_->session.session_store->dir;
        lease_ = parts_->session.event_session;
        stores_ = parts_->workspace_stores;
        // The machine's free disk is no input of these tests; the one that needs a short disk sets its own.
        stores_->store->set_free_disk_probe([](const Path&) -> Result<std::uint64_t> { return std::uint64_t{1} << 40; });
    }

    Path work() const { return scratch_ / "work"; }
    const std::string& id() const { return id_; }
    const Path& session_dir() const { return dir_; }
    std::shared_ptr<capabilities::session::SessionRewindStore> store() const { return stores_->store; }
    std::string tree_id() const { return rewind_fixture::work_tree_id(work()); }

    // One turn: the work tree captured before it, its prompt in the log, `edit` run, its end in the
    // log and its rewind point saved.
    void turn(std::uint64_t turn, const std::string& prompt, const std::function<void(const Path&)>& edit) {
        namespace rf = rewind_fixture;
        auto before = store()->capture("refs/quorvel/capture/test-" + std::to_string(turn));
        ASSERT_TRUE(before) << before.error().to_string();
        append({rf::ev::TurnStart{turn}, rf::ev::UserMessage{turn, prompt, {}}});
        edit(work());
        kernel::session::ev::AssistantMessage reply;
        reply.turn = turn;
        reply.text = "done: " + prompt;
        append({std::move(reply), rf::ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt}});
        capabilities::session::TurnRewindRecord record{turn, turn, prompt, *before};
        auto saved = store()->save_turn_rewind_point(record);
        ASSERT_TRUE(saved) << saved.error().to_string();
    }

    void append(std::vector<kernel::session::SessionEvent> events) {
        auto log = capabilities::session::load_event_state(dir_, id_);
        ASSERT_TRUE(log) << log.error().to_string();
        std::uint64_t seq = 0;
        for (const auto& r : *log) seq = std::max(seq, r.seq);
        std::vector<kernel::session::EventRecord> records;
        for (auto& event : events) records.push_back({std::move(event), ++seq, 1000});
        auto appended = capabilities::session::append_events(dir_, *lease_, records);
        ASSERT_TRUE(appended) << appended.error().to_string();
    }

    std::vector<std::string> user_prompts() const {
        std::vector<std::string> out;
        auto snapshot = capabilities::session::load_snapshot(dir_, id_);
        if (!snapshot) return {"<unreadable: " + snapshot.error().to_string() + ">"};
        for (const auto& m : snapshot->messages)
            if (m.role == kernel::Role::User && !m.synthetic) out.push_back(m.text);
        return out;
    }
    std::vector<std::uint64_t> ledger_turns() const {
        std::vector<std::uint64_t> out;
        auto points = capabilities::session::rewind::read_ledger(dir_, id_);
        if (points)
            for (const auto& p : *points) out.push_back(p.turn_id);
        return out;
    }
    bool journal_on_disk() const {
        auto journal = capabilities::session::rewind::read_journal(dir_, id_);
        return !journal || journal->has_value();
    }

    // A scripted runtime over the parts (they move into it); every snapshot command is answered,
    // and a conversation commit composes a plain tree for the agent that follows.
    ScriptedRuntime& start_runtime(std::function<void(coding::runtime::RuntimeState&)> adjust = {}) {
        ScriptedRuntimeOptions options;
        auto parts = std::make_shared<std::optional<coding::parts::RuntimeParts>>(std::move(parts_));
        parts_.reset();
        auto config = config_;
        auto start_options = std::make_shared<coding::runtime::StartOptions>();
        start_options->provider_factory = [](const coding::runtime::RuntimeConfig&) -> coding::runtime::ProviderOutcome {
            capabilities::coding::BuiltProvider built;
            built.provider = coding::on_harness::test::named_provider("scripted-model");
            return built;
        };
        auto assembly = assembly_;
        options.prepare = [parts, config, adjust, start_options, assembly](coding::runtime::RuntimeState& state) {
            state.parts = std::move(**parts);
            state.config = config;
            state.provider = coding::on_harness::test::named_provider("scripted-model");
            state.harness_kit.options = start_options;
            state.harness_kit.assembly = assembly;
            if (adjust) adjust(state);
        };
        runtime_.emplace(std::move(options));
        runtime_->script->react = [](const coding::runtime::EngineCommand& command, EngineScript& script) {
            if (std::holds_alternative<harness::frontend::Transcript>(command))
                script.push(harness::frontend::TranscriptSnapshot{});
        };
        return *runtime_;
    }
    ScriptedRuntime& runtime() { return *runtime_; }
    // Ends the runtime and lets the session's lease go, as a process that ended would.
    void close() {
        runtime_.reset();
        parts_.reset();
        lease_.reset();
        stores_.reset();
    }

    template <typename T>
    T run(async::Task<T> task) {
        return runtime_->runtime.block_on(std::move(task));
    }

private:
    Path scratch_;
    coding::runtime::RuntimeConfig config_;
    EnvSnapshot env_;
    coding::parts::PartsServices services_;
    std::optional<coding::parts::RuntimeParts> parts_;
    std::string id_;
    Path dir_;
    std::shared_ptr<capabilities::session::SessionLease> lease_;
    std::shared_ptr<coding::parts::WorkspaceStores> stores_;
    std::optional<ScriptedRuntime> runtime_;
    std::shared_ptr<coding::runtime::undo_testing::UndoAssembly> assembly_ =
        std::make_shared<coding::runtime::undo_testing::UndoAssembly>();

public:
    // The next `n` compositions after a conversation commit fail.
    void fail_compositions(int n) { assembly_->failures = n; }
};

}  // namespace quorvel::testing
