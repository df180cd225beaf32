// A runtime bound to a stored three-turn session in a scratch folder, over a scripted engine, with
// a small composed tree for the agent it starts again; and its file bytes for before/after checks.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/presentation.hpp"
#include "coding/on_harness/assembly_fixture.hpp"
#include "coding/runtime/runtime_handle.hpp"
#include "coding/runtime/start_fake_rows.hpp"
#include "coding/runtime/start_options.hpp"
#include "coding/runtime/undo_records.hpp"
#include "plexus/context.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime::undo_testing {

namespace fs = std::filesystem;
namespace cs = capabilities::session;
namespace sev = kernel::session::ev;

// Provides a complete stored session and a runtime bound to it, so undo and conversation
// replacement can be tested against real files. `UndoSession` first writes three turns under a
// lease, then builds a scripted runtime whose `prepare` callback hands it the folder, the lease, a
// provider and an `UndoAssembly`. The runtime isn't started: a test calls `runtime->start()` once
// its own setup is in place. Requests then go in through `replace`, `commit` or `undo`, while
// `bytes`, `stored`, `meta` and `presentation` read the outcome from the folder. The session id
// names the files and also appears in the header and index, so these have to agree.
inline constexpr std::string_view kUndoSessionId = "55555555-5555-4555-8555-555555555555";
// Milliseconds of wall time, used both for the index's `updated_at` and for the runtime's clock,
// so the session was last updated exactly at the runtime's present.
inline constexpr std::int64_t kUndoStamp = 1700000000000;

class UndoPlainRow final : public plexus::Plugin {
public:
    // The tree in `mount_host_rows` refers to this row by the same string, so the two must change
    // together.
    std::string_view id() const override { return "plain"; }
    std::string_view description() const override { return "does nothing"; }
    plexus::Async<Result<void>> mount(plexus::Context, const plexus::RowConfig&) override { co_return ok(); }
};

// Composes a plain row and the handle row; the next `failures` compositions fail.
class UndoAssembly final : public on_harness::CodingHarnessAssembly {
public:
    Result<std::shared_ptr<on_harness::HostBindings>> assemble_coding_harness(const parts::RuntimeParts&,
                                                                              const RuntimeConfig&,
                                                                              const StartOptions&) override {
        // Counted before the callback and the refusal, so `compositions` includes failed attempts
        // and `on_compose` already sees the new count.
        ++compositions;
        if (on_compose) on_compose();
        // Counts down by one per refused attempt: with `failures` at 1 the first composition fails
        // and the second goes through.
        if (failures > 0) {
            --failures;
            return Error("composition refused");
        }
        // Null bindings are enough because `mount_host_rows` below ignores its arguments.
        return std::shared_ptr<on_harness::HostBindings>();
    }
    Result<plexus::App> mount_host_rows(std::shared_ptr<on_harness::HostBindings>, const on_harness::HostInterface&,
                                        std::shared_ptr<capabilities::provider::Provider>) override {
        // Both plugins must be registered before the registry is moved into the root context,
        // which resolves the two tree rows against it.
        plexus::PluginRegistry registry;
        plexus::plugin::register_plugin(registry, std::make_shared<UndoPlainRow>());
        plexus::plugin::register_plugin(registry, std::make_shared<start_testing::StartUiHandleRow>());
        return plexus::context::new_root_context(std::move(registry), {{"base", "plain", {}, false},
                                                                       {"ui", "fake-ui-handle", {}, false}});
    }
    int failures = 0;
    int compositions = 0;
    // Lets a test act at the moment of composition, for instance to look at the files while a
    // mutation is under way; left empty, it's skipped.
    std::function<void()> on_compose;
};

// The session files a mutation may touch, as bytes.
struct SessionBytes {
    std::string meta;
    std::string ui;
    std::string events;
    // Compares all three files at once, so a single check shows that none of them changed.
    bool operator==(const SessionBytes&) const = default;
};

// A file that can't be opened reads as an empty string, so it can't be told from an empty file
// here. Binary mode keeps the bytes as they are.
inline std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns -1 when the file can't be examined, so two failed readings compare equal. Otherwise the
// seconds are widened to 64 bits before the multiplication, and the nanoseconds added on top.
inline std::int64_t mtime_ns(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

inline sev::AssistantMessage undo_reply(std::uint64_t turn, std::string text) {
    sev::AssistantMessage reply;
    // The turn must match the `TurnStart` record the reply follows; `write_session` passes the
    // same number to both.
    reply.turn = turn;
    reply.round = 1;
    reply.text = std::move(text);
    return reply;
}

struct UndoSessionOptions {
    bool bound = true;          // a stored session; else an ephemeral runtime
    bool with_assembly = true;  // the runtime can compose a new tree
    std::shared_ptr<plexus::App> app;  // a running harness tree, when the test builds one
    // The slots the session's rows and hooks leave warnings in; the parts' own when none.
    std::shared_ptr<session_store::SessionWriteSlots> write_slots;
};

class UndoSession {
public:
    explicit UndoSession(UndoSessionOptions options = {}) : assembly(std::make_shared<UndoAssembly>()) {
        // Has to come first: it creates the folder and takes the lease that the `prepare` callback
        // passes on. An unbound session skips it and keeps `lease` null.
        if (options.bound) write_session();
        quorvel::testing::ScriptedRuntimeOptions scripted;
        // Holds the runtime back until `start()`, so a test can alter files, script the engine or
        // queue a request beforehand.
        scripted.deferred_start = true;
        auto start_options = std::make_shared<StartOptions>();
        // Builds a provider with the same model name as the one put into the state below, so an
        // agent started again matches the first.
        start_options->provider_factory = [](const RuntimeConfig&) -> ProviderOutcome {
            capabilities::coding::BuiltProvider built;
            built.provider = on_harness::test::named_provider("undo-model");
            return built;
        };
        // Copies the options but holds `this`, so the fixture must stay at its address for as long
        // as the runtime may use the callback.
        scripted.prepare = [this, options, start_options](RuntimeState& state) {
            config::ResolvedModel model;
            model.model = "undo-model";
            model.provider = "scripted";
            state.config.settings.model = model;
            state.config.settings.working_dir = scratch.path();
            state.provider = on_harness::test::named_provider("undo-model");
            // Without these two the state keeps the kit it came with, which is how a test gets a
            // runtime that has no `UndoAssembly` to compose with.
            if (options.with_assembly) {
                state.harness_kit.options = start_options;
                state.harness_kit.assembly = assembly;
            }
            // Identity, store location and lease belong together: they make the runtime the holder
            // of the session written above. Leaving them out gives the ephemeral runtime.
            if (options.bound) {
                state.parts->session.session_id = std::string(kUndoSessionId);
                state.parts->session.session_store =
                    std::make_shared<const parts::SessionStore>(parts::SessionStore{dir(), scratch.path(), {}});
                state.parts->session.event_session = lease;
            }
            if (options.app) state.app = options.app;
            if (options.write_slots) state.parts->session.write_slots = options.write_slots;
        };
        runtime.emplace(std::move(scripted));
        // The clock is a member of the runtime, so it can be set only after `emplace`, and still
        // before anything runs.
        runtime->clock.set_wall(Clock::WallTime(std::chrono::milliseconds(kUndoStamp)));
    }

    // Ends the runtime while the lease, the assembly and the scratch folder still exist, as it may
    // use all three until then.
    ~UndoSession() { runtime.reset(); }

    fs::path dir() const { return scratch.path() / "store"; }
    fs::path path(std::string_view extension) const {
        return dir() / (std::string(kUndoSessionId) + "." + std::string(extension));
    }
    SessionBytes bytes() const { return {file_bytes(path("index")), file_bytes(path("ui")), file_bytes(path("events"))}; }
    kernel::SessionSnapshot stored() const { return cs::load_snapshot(dir(), kUndoSessionId).value(); }
    cs::SessionMeta meta() const { return cs::read_meta(dir(), kUndoSessionId).value(); }
    cs::PresentationFile presentation() const { return cs::read_presentation(dir(), kUndoSessionId).value(); }

    // Reads the index, changes one field and writes it back, so counts and statistics survive. The
    // `ASSERT_TRUE` returns from this helper only; a calling test records the failure but runs on.
    void set_owner(cs::StorageOwner owner) {
        cs::SessionMeta changed = meta();
        changed.owner = owner;
        ASSERT_TRUE(cs::write_index(dir(), changed));
    }

    RuntimeAnswer<RuntimeBinding> replace(kernel::SessionSnapshot target,
                                          std::shared_ptr<const kernel::SessionSnapshot> expected = nullptr,
                                          std::optional<std::uint64_t> generation = std::nullopt) {
        // A null `expected` sends the replacement with no conversation to compare against.
        auto replacement = std::make_shared<const ConversationReplacement>(
            ConversationReplacement{std::move(target), std::move(expected)});
        // Defaults to the generation the runtime is at now; passing one lets a test send an
        // outdated request.
        const std::uint64_t at = generation.value_or(runtime->generation());
        auto answer = runtime->ask<RuntimeBinding>(
            [&](auto reply) { return command::ReplaceConversation{at, replacement, std::move(reply)}; });
        // Turns a reply that never came into an error with its own text, so a test can tell it
        // from a refusal by the runtime.
        if (!answer) return RuntimeError::reconfigure_failed("no answer came");
        return std::move(*answer);
    }

    // Sends the command without going through the handle's `undo`, which is what lets a test pair
    // a plan with a wrong generation, revision or expected conversation.
    RuntimeAnswer<Shared<UndoCommitAnswer>> commit(UndoPlan plan, std::shared_ptr<const kernel::SessionSnapshot> expected,
                                                   std::uint64_t generation, std::uint64_t revision) {
        auto request = std::make_shared<const UndoCommitRequest>(UndoCommitRequest{std::move(plan), std::move(expected), {}});
        auto answer = runtime->ask<Shared<UndoCommitAnswer>>(
            [&](auto reply) { return command::CommitUndo{generation, revision, request, std::move(reply)}; });
        if (!answer) return RuntimeError::reconfigure_failed("no answer came");
        return std::move(*answer);
    }

    RuntimeAnswer<Shared<UndoCommitAnswer>> undo(std::optional<std::uint64_t> prompt_number) {
        // The handle is a local copy that outlives the task, because `block_on` returns only when
        // the task is done.
        const RuntimeHandle handle = *runtime->handle;
        auto undo = [&]() { return handle.undo(prompt_number); };
        return runtime->runtime.block_on(undo());
    }

    // The scripted engine answers a transcript request with the given conversation.
    void answer_transcripts_with(std::vector<kernel::Message> messages) {
        // Replaces whatever reaction was set before and ignores other commands. The messages are
        // copied for each reply, so repeated requests all get the full conversation.
        runtime->script->react = [messages](const EngineCommand& command, quorvel::testing::EngineScript& script) {
            if (!std::holds_alternative<harness::frontend::Transcript>(command)) return;
            harness::frontend::TranscriptView view;
            view.messages = messages;
            (void)script.push(harness::frontend::TranscriptSnapshot{std::move(view)});
        };
    }

    // Members are destroyed in reverse order, so the folder, declared first, is removed last,
    // after the lease on the files inside it.
    quorvel::testing_support::TempDir scratch;
    std::shared_ptr<cs::SessionLease> lease;
    std::shared_ptr<UndoAssembly> assembly;
    // Optional because it can be built only once the session files exist.
    std::optional<quorvel::testing::ScriptedRuntime> runtime;

private:
    // Three turns, each with its statistics and a presentation entry after it; the last turn's
    // usage is by model, the others' is unattributed.
    void write_session() {
        fs::create_directories(dir());
        // Taken before any file is written, since creating the session requires it, then kept for
        // the runtime to hold.
        lease = cs::acquire_lease(dir(), kUndoSessionId).value();
        kernel::session::SessionHeader header;
        header.id = std::string(kUndoSessionId);
        header.created_at = 1;
        cs::SessionMeta meta;
        meta.v = 1;
        meta.id = std::string(kUndoSessionId);
        meta.name = "undo session";
        meta.owner = cs::StorageOwner::Native;
        meta.working_dir = scratch.path().string();
        meta.created_at = 1;
        meta.updated_at = kUndoStamp;
        // Must agree with the records below: three turns of one prompt and one answer make 6
        // messages.
        meta.message_count = 6;
        meta.turn_count = 3;
        meta.format_version = cs::kNativeFormatVersion;
        std::vector<kernel::session::EventRecord> records;
        // Runs across all turns without gaps. Incremented before use, it gives 1 to 3 for the
        // first turn, 4 to 6 for the second and 7 to 9 for the third.
        std::uint64_t seq = 0;
        for (std::uint64_t turn = 1; turn <= 3; ++turn) {
            const std::string n = std::to_string(turn);
            records.push_back({sev::TurnStart{turn}, ++seq, 10});
            records.push_back({sev::UserMessage{turn, "prompt " + n, {}}, ++seq, 10});
            records.push_back({undo_reply(turn, "answer " + n), ++seq, 10});
            cs::TurnStat stat;
            // Counts messages up to the end of the turn: for turn 2 it's 4, just after "answer 2".
            // The token totals 100, 200 and 300 show which turn a statistic belongs to.
            stat.after_message = 2 * turn;
            stat.turn_id = turn;
            stat.total_tokens = static_cast<std::uint32_t>(100 * turn);
            if (turn == 3) stat.model_usage = {cs::ModelUsageStat{"scripted", "undo-model", {30, 3, 1}}};
            meta.turn_stats.push_back(stat);
        }
        // The assertion macros return from the function, so they need one that returns void;
        // that's why this isn't written out in the constructor.
        ASSERT_TRUE(cs::create_event_session(dir(), *lease, header, meta, records));
        cs::PresentationFile presentation;
        // One entry comes before any turn and one follows each, so a test can tell entries of
        // removed turns from those that stay.
        presentation.entries = {{cs::DisplayAnchor::at_start(), cs::PresentationRole::Assistant, "welcome"},
                                {cs::DisplayAnchor::after_turn(1), cs::PresentationRole::Assistant, "after one"},
                                {cs::DisplayAnchor::after_turn(2), cs::PresentationRole::Assistant, "after two"},
                                {cs::DisplayAnchor::after_turn(3), cs::PresentationRole::Assistant, "after three"}};
        ASSERT_TRUE(cs::write_presentation(dir(), kUndoSessionId, presentation));
    }
};

}  // namespace quorvel::coding::runtime::undo_testing
