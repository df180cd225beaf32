// The file side of "@" mention completion: one index per project root behind a lock, its top
// level built at once and the whole in the background, refreshed while mentions are typed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/file_index/file_index.hpp"

namespace quorvel::capabilities::file_index {

class MentionFiles {
public:
    // `on_built` wakes the owner when a background build can be taken over.
    explicit MentionFiles(std::string extra_dir = {}, const Clock* clock = nullptr,
                          std::function<void()> on_built = {});

    // The entries for the mention word typed after "@" in a project rooted at `root`: the word
    // splits at its last "/" into the directory and the name part.
    std::vector<FileEntry> complete(const std::filesystem::path& root, std::string_view word);

private:
    std::string extra_dir_;
    const Clock* clock_;
    std::function<void()> on_built_;
    std::mutex mutex_;
    std::unique_ptr<FileIndex> index_;
};

}  // namespace quorvel::capabilities::file_index
