// Finishing a rewind transaction (tag 43) on a blocking thread, and telling the model which files
// a rewind of the files alone restored.
#include <exception>
#include <memory>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/debug_quote.hpp"
#include "coding/runtime/conversation_notices.hpp"
#include "coding/runtime/rewind_commands.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/session_warnings.hpp"

namespace quorvel::coding::runtime {

namespace rewind_finish_detail {

// The model learns of it with the next input it gets; nobody to tell without an agent.
void notify_main_agent(RuntimeState& state, std::string notice) {
    if (!state.engine) return;
    state.pending_notes.push_back(std::move(notice));
}

// A file name as the reminder quotes it: no line break (the Unicode line and paragraph
// separators included), backtick or tag of its own can end the quote or the reminder and make up
// text the model would take for ours.
std::string quoted_file_name(const std::string& path) {
    std::string out;
    // Escaping runs before the loop, so the backslash sequences the loop adds are not escaped a
    // second time.
    const std::string escaped = escape_controls(path);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        const std::string_view rest = std::string_view(escaped).substr(i);
        // In UTF-8 these two separators are E2 80 A8 and E2 80 A9, so the third byte tells them
        // apart. Adding 2 to the index, plus the loop's own step, passes over all three bytes.
        if (rest.starts_with("\u2028") || rest.starts_with("\u2029")) {
            out += rest[2] == '\xa8' ? "\\u{2028}" : "\\u{2029}";
            i += 2;
        } else if (c == '`') {
            out += "\\u{60}";
        } else if (c == '<') {
            out += "\\u{3c}";
        } else {
            out += c;
        }
    }
    return "`" + out + "`";
}

}  // namespace rewind_finish_detail

std::string restored_files_notice(const std::vector<std::string>& paths) {
    std::string named;
    // With 23 paths, 20 are named and the text ends in " and 3 more"; with 20 or fewer that ending
    // is left out.
    const std::size_t shown = std::min(paths.size(), kNamedRestoredFiles);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) named += ", ";
        named += rewind_finish_detail::quoted_file_name(paths[i]);
    }
    if (paths.size() > shown) named += " and " + std::to_string(paths.size() - shown) + " more";
    std::string text(kRestoredFilesNotice);
    // The placeholder is looked up before any name is inserted, so a file name that itself
    // contains {} stays as it is. The template must keep its {}: without it find gives npos and
    // replace throws.
    text.replace(text.find("{}"), 2, named);
    return system_reminder(text);
}

Result<void> finalize_transaction(capabilities::session::RewindStore& store, const RewindReceipt& receipt,
                                  std::uint8_t outcome) {
    using capabilities::session::FinishMode;
    switch (static_cast<FinishOutcome>(outcome)) {
        case FinishOutcome::Commit: return store.finish_transaction(receipt, FinishMode::commit);
        case FinishOutcome::Compensation: return store.finish_transaction(receipt, FinishMode::roll_back);
        // Recovery and any byte outside the enum land here, so an unknown outcome is never taken
        // as a plain commit or a roll-back.
        default: return store.finish_transaction(receipt, FinishMode::commit_if_unchanged);
    }
}

void stop_agent_after_rewind(RuntimeState& state) {
    state.agent_ready = false;
    publish_phase(state, RuntimePhase::Stopped);
    // An exception from the send is swallowed so that the engine is still dropped and the caller
    // still gets to send its reply.
    try {
        (void)engine::send_command(state, harness::frontend::Close{});
    } catch (...) {
    }
    // From here on notify_main_agent finds no engine and discards its notice.
    state.engine.reset();
}

async::Task<void> finish_rewind(RuntimeState& state, command::FinishRewind& request) {
    const std::uint8_t outcome = request.outcome;
    const bool recovery = outcome == static_cast<std::uint8_t>(FinishOutcome::Recovery);
    // A recovery settles a transaction whoever sent it, whatever generation it was made for.
    if (!recovery && request.generation != state.generation) {
        (void)request.reply.send(RuntimeError::busy());
        co_return;
    }
    if (!state.parts) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    capabilities::session::RewindStoreHandle store = runtime_rewind_store(*state.parts);
    // Neither a commit nor a roll-back can run without both the store and the receipt, so the
    // agent is stopped instead of going on with an unsettled rewind.
    if (!store || !request.receipt) {
        stop_agent_after_rewind(state);
        (void)request.reply.send(RuntimeError::code_rewind_unavailable(std::string(kFinalizationLostCheckpoint)));
        co_return;
    }
    std::optional<std::vector<std::string>> notice_files;
    // Only a commit without a target snapshot, a rewind of the files alone, owes the model a
    // notice. The paths are copied now because restored_files only borrows them from the receipt,
    // which moves into the closure below.
    if (outcome == static_cast<std::uint8_t>(FinishOutcome::Commit) && !request.receipt->target_snapshot) {
        const auto files = restored_files(*request.receipt);
        notice_files.emplace(files.begin(), files.end());
    }
    // The closure owns the receipt and a store handle of its own, so the blocking thread does not
    // depend on the request, whose receipt is null from here on.
    auto finalize = [store, receipt = std::move(request.receipt), outcome] {
        return finalize_transaction(*store, *receipt, outcome);
    };
    // After the try block exactly one of the two is set: a throw leaves `finished` empty, which is
    // why `fault` has to be tested before `finished` is read.
    std::optional<Result<void>> finished;
    std::exception_ptr fault;
    try {
        finished.emplace(co_await async::spawn_blocking(std::move(finalize)));
    } catch (...) {
        fault = std::current_exception();
    }
    const std::string label(finish_outcome_label(outcome));
    std::optional<std::string> failure;
    if (fault) {
        // Cancellation is passed on as it is: the agent is not stopped and no failure is reported
        // for it.
        if (async::is_cancellation(fault)) std::rethrow_exception(fault);
        failure = "rewind " + label + " task failed: " + async::describe_exception(fault);
    } else if (!*finished) {
        failure = "rewind " + label + " failed: " + finished->error().message();
    }
    if (failure) {
        stop_agent_after_rewind(state);
        (void)request.reply.send(RuntimeError::reconfigure_failed(std::move(*failure)));
        co_return;
    }
    if (notice_files && !notice_files->empty())
        rewind_finish_detail::notify_main_agent(state, restored_files_notice(*notice_files));
    publish_session_warnings(state);
    // Idle is published only over the Switching phase that rewind_checkpoint set, and only for the
    // current generation. Any other phase published in the meantime stays in place.
    const RuntimeStatus now = state.ends.status_word->read();
    if (now.generation == state.generation && now.phase == RuntimePhase::Switching)
        publish_phase(state, RuntimePhase::Idle);
    (void)request.reply.send(RuntimeAnswer<void>());
}

}  // namespace quorvel::coding::runtime
