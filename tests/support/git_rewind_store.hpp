// A rewind store for tests: the product's git store beside the workspace for captures and
// comparisons, points kept in memory. Failures and aborted captures can be switched on per capture.
#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capabilities/session/rewind_git_store.hpp"
#include "capabilities/session/rewind_ops.hpp"
#include "capabilities/session/rewind_store.hpp"
#include "capabilities/session/rewind_transaction.hpp"

namespace quorvel::testing {

// Runs captures against a real git store while a test steers their outcome through public
// switches. A capture uses up its one-shot switches, snapshots the work tree under the git store's
// own lock, pins the tree under a ref, and remembers the first tree as the baseline. Comparisons
// and raw git commands go to the same git store, while saved points and events stay in vectors.
// `mutex_` guards the in-memory state that captures on other threads share with the test, and is
// separate from the git store's lock.
class GitRewindStore final : public capabilities::session::RewindStore {
public:
    using FileChangeSummary = capabilities::session::FileChangeSummary;
    using TurnRewindRecord = capabilities::session::TurnRewindRecord;

    GitRewindStore(const std::filesystem::path& git_dir, const std::filesystem::path& work_tree) {
        auto opened = capabilities::session::RewindGitStore::open(git_dir, work_tree);
        if (!opened) throw std::runtime_error("cannot create the test rewind store: " + opened.error().message());
        git_ = std::move(*opened);
    }

    capabilities::session::RewindGitStore& git() { return *git_; }

    // The next capture fails with this text / throws / waits for the future first.
    std::optional<std::string> fail_next;
    std::atomic<bool> throw_next = false;
    std::atomic<bool> yield_none_next = false;
    std::optional<std::shared_future<void>> hold_next;

    // Goes up before any hold is waited on, so a test can see that a capture has arrived while it
    // is still blocked.
    std::atomic<int> captures = 0;
    std::vector<std::string> pins;

    Result<std::optional<std::string>> capture(const std::string& pin) override {
        ++captures;
        std::optional<std::shared_future<void>> hold;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(mutex_);
            pins.push_back(pin);
            // Both switches are emptied under the lock, so exactly one capture gets each. The wait
            // comes after the lock is released; otherwise a held capture would block `events()`,
            // `baseline()` and other captures until the future is ready.
            hold = std::exchange(hold_next, std::nullopt);
            failure = std::exchange(fail_next, std::nullopt);
        }
        if (hold) hold->wait();
        note_event("begin " + pin);
        // Notes the end on every way out, including the throw and the early error returns, so each
        // "begin" gets its "end". It locks `mutex_` in its destructor, so no lock declared before
        // it may still be held then.
        struct EndNote {
            GitRewindStore* store;
            const std::string& pin;
            ~EndNote() { store->note_event("end " + pin); }
        } end_note{this, pin};
        // Checked after the hold and ahead of the failure text. With both `throw_next` and
        // `fail_next` set, this capture throws and the text is already used up, so the next
        // capture does not fail with it.
        if (throw_next.exchange(false)) throw std::runtime_error("capture thread died");
        if (failure) return Error(*failure);
        // A success without a tree id: nothing is pinned and the baseline stays as it was.
        if (yield_none_next.exchange(false)) return std::optional<std::string>();
        std::string id;
        {
            // The guard ends with this block because `store_git` below takes the git store's lock
            // again for itself.
            auto guard = git_->lock();
            if (!guard) return std::move(guard).error();
            auto tree = capabilities::session::rewind::capture(*git_);
            if (!tree) return std::move(tree).error();
            id = std::move(*tree);
        }
        // Points the ref named by `pin` at the new tree. If that fails, the capture fails too and
        // the baseline is left alone.
        auto pinned = store_git({"update-ref"}, {pin, id});
        if (!pinned) return std::move(pinned).error();
        // Declared after `end_note`, so it is released first; the mutex is not recursive, and
        // `note_event` locks it again.
        std::lock_guard lock(mutex_);
        // Only the first successful capture sets this: after trees A and B, the baseline is still
        // A. A tree given to `set_baseline` beforehand is kept as well.
        if (!baseline_) baseline_ = id;
        return std::optional<std::string>(id);
    }

    Result<std::string> baseline() override {
        std::lock_guard lock(mutex_);
        if (!baseline_) return Error("这个会话没有工作区快照");
        return *baseline_;
    }
    void set_baseline(std::string tree) {
        std::lock_guard lock(mutex_);
        baseline_ = std::move(tree);
    }

    Result<std::vector<FileChangeSummary>> tree_changes(std::string_view from, std::string_view to) override {
        auto guard = git_->lock();
        if (!guard) return std::move(guard).error();
        return capabilities::session::rewind::tree_changes(*git_, from, to);
    }

    Result<std::string> store_git(const std::vector<std::string>& args,
                                  const std::vector<std::string>& operands) override {
        auto guard = git_->lock();
        if (!guard) return std::move(guard).error();
        return git_->run(args, operands);
    }

    // Unlike `fail_next`, this is not used up: saves keep failing with this text until the test
    // clears it.
    std::optional<std::string> fail_save;
    std::vector<TurnRewindRecord> saved;

    Result<void> save_turn_rewind_point(const TurnRewindRecord& record) override {
        std::lock_guard lock(mutex_);
        if (fail_save) return Error(*fail_save);
        saved.push_back(record);
        return {};
    }

    // The tests that use this store never open a rewind transaction on it.
    std::vector<capabilities::session::RewindPoint> list_points() override { return {}; }
    capabilities::session::RewindStoreStatus status() override { return {}; }
    Result<capabilities::session::rewind::RewindReceipt> update_checkpoint(const capabilities::session::RewindPoint&,
                                                                          std::optional<kernel::SessionSnapshot>,
                                                                          bool) override {
        return Error("the test rewind store opens no rewind transaction");
    }
    Result<void> finish_transaction(const capabilities::session::rewind::RewindReceipt&,
                                    capabilities::session::FinishMode) override {
        return Error("the test rewind store opens no rewind transaction");
    }

    // "begin <pin>" and "end <pin>" of every capture, in the order they happened.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void note_event(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    // Returns a copy made under the lock, so it can be read while another thread is still saving.
    std::vector<TurnRewindRecord> saved_points() {
        std::lock_guard lock(mutex_);
        return saved;
    }

private:
    std::shared_ptr<capabilities::session::RewindGitStore> git_;
    std::mutex mutex_;
    std::optional<std::string> baseline_;
    std::vector<std::string> events_;
};

}  // namespace quorvel::testing
