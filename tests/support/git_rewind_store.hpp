// A rewind store for tests: a bare git repository beside the workspace, captures made with
// `add -A` and `write-tree` into the store's own index, points kept in memory. Failures and
// aborted captures can be switched on per capture.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "capabilities/session/rewind_store.hpp"
#include "platform/git_runner.hpp"

namespace quorvel::testing {

class GitRewindStore final : public capabilities::session::RewindStore {
public:
    using FileChangeSummary = capabilities::session::FileChangeSummary;
    using TurnRewindRecord = capabilities::session::TurnRewindRecord;

    GitRewindStore(std::filesystem::path git_dir, std::filesystem::path work_tree)
        : git_dir_(std::move(git_dir)), work_tree_(std::move(work_tree)) {
        std::filesystem::create_directories(git_dir_);
        auto made = platform::run_git({git_dir_, {"init", "--bare", "--quiet", "."}, {}});
        if (!made || !made->succeeded()) throw std::runtime_error("cannot create the test rewind store");
    }

    // The next capture fails with this text / throws / waits for the future first.
    std::optional<std::string> fail_next;
    std::atomic<bool> throw_next = false;
    std::atomic<bool> yield_none_next = false;
    std::optional<std::shared_future<void>> hold_next;

    std::atomic<int> captures = 0;
    std::vector<std::string> pins;

    Result<std::optional<std::string>> capture(const std::string& pin) override {
        ++captures;
        std::optional<std::shared_future<void>> hold;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(mutex_);
            pins.push_back(pin);
            hold = std::exchange(hold_next, std::nullopt);
            failure = std::exchange(fail_next, std::nullopt);
        }
        if (hold) hold->wait();
        note_event("begin " + pin);
        struct EndNote {
            GitRewindStore* store;
            const std::string& pin;
            ~EndNote() { store->note_event("end " + pin); }
        } end_note{this, pin};
        if (throw_next.exchange(false)) throw std::runtime_error("capture thread died");
        if (failure) return Error(*failure);
        if (yield_none_next.exchange(false)) return std::optional<std::string>();
        auto added = store_git({"add", "-A"}, {});
        if (!added) return std::move(added).error();
        auto tree = store_git({"write-tree"}, {});
        if (!tree) return std::move(tree).error();
        std::string id(text::trim(*tree));
        auto pinned = store_git({"update-ref"}, {pin, id});
        if (!pinned) return std::move(pinned).error();
        std::lock_guard lock(mutex_);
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
        auto out = store_git({"diff", "--numstat", "-z", "--no-renames", "--no-ext-diff", "--no-textconv"},
                             {std::string(from), std::string(to)});
        if (!out) return std::move(out).error();
        std::vector<FileChangeSummary> files;
        std::string_view rest = *out;
        while (!rest.empty()) {
            const auto end = rest.find('\0');
            const std::string_view record = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const auto tab1 = record.find('\t');
            const auto tab2 = record.find('\t', tab1 + 1);
            if (tab1 == std::string_view::npos || tab2 == std::string_view::npos) continue;
            FileChangeSummary file;
            file.path = std::string(record.substr(tab2 + 1));
            file.binary = record.substr(0, tab1) == "-";
            if (!file.binary) {
                file.additions = std::stoull(std::string(record.substr(0, tab1)));
                file.deletions = std::stoull(std::string(record.substr(tab1 + 1, tab2 - tab1 - 1)));
            }
            files.push_back(std::move(file));
        }
        return files;
    }

    Result<std::string> store_git(const std::vector<std::string>& args,
                                  const std::vector<std::string>& operands) override {
        std::lock_guard store_lock(git_mutex_);
        const std::filesystem::path lock_path = git_dir_ / "operation.lock";
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            if (fd >= 0) ::close(fd);
            return Error("locking " + lock_path.string() + " failed");
        }
        std::vector<std::string> line{"--git-dir", git_dir_.string(), "--work-tree", work_tree_.string()};
        line.insert(line.end(), args.begin(), args.end());
        auto ran = platform::run_git({work_tree_, line, operands});
        ::close(fd);
        if (!ran) return std::move(ran).error();
        if (!ran->succeeded())
            return Error("workspace checkpoint git command failed: " + std::string(text::trim(ran->err)));
        return std::move(ran->out);
    }

    std::optional<std::string> fail_save;
    std::vector<TurnRewindRecord> saved;

    Result<void> save_turn_rewind_point(const TurnRewindRecord& record) override {
        std::lock_guard lock(mutex_);
        if (fail_save) return Error(*fail_save);
        saved.push_back(record);
        return {};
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

    std::vector<TurnRewindRecord> saved_points() {
        std::lock_guard lock(mutex_);
        return saved;
    }

private:
    std::filesystem::path git_dir_;
    std::filesystem::path work_tree_;
    std::mutex mutex_;
    std::mutex git_mutex_;
    std::optional<std::string> baseline_;
    std::vector<std::string> events_;
};

}  // namespace quorvel::testing
