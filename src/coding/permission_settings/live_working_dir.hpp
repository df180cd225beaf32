// The runtime's working directory as it is now, shared with whoever must notice that the person
// changed directory since they last looked.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace quorvel::coding::permission_settings {

class LiveWorkingDir {
public:
    explicit LiveWorkingDir(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // None once a change failed half-way: the directory is then unknown.
    std::optional<std::filesystem::path> get() const {
        std::shared_lock lock(mutex_);
        if (poisoned_) return std::nullopt;
        return dir_;
    }

    void set(std::filesystem::path dir) {
        std::unique_lock lock(mutex_);
        try {
            dir_ = std::move(dir);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    mutable std::shared_mutex mutex_;
    std::filesystem::path dir_;
    bool poisoned_ = false;
};

}  // namespace quorvel::coding::permission_settings
