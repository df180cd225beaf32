// Mention completion over the file index.
#include "capabilities/file_index/mention_files.hpp"

namespace quorvel::capabilities::file_index {

// Answers a mention word from one FileIndex, created on first use and reset when the root changes.
// The lock is held for the whole of complete(), including any wait for an earlier build's thread,
// so on_built must not wait for it.
MentionFiles::MentionFiles(std::string extra_dir, const Clock* clock, std::function<void()> on_built)
    : extra_dir_(std::move(extra_dir)), clock_(clock), on_built_(std::move(on_built)) {}

std::vector<FileEntry> MentionFiles::complete(const std::filesystem::path& root, std::string_view word) {
    std::lock_guard lock(mutex_);
    if (!index_) {
        index_ = std::make_unique<FileIndex>(root, extra_dir_, clock_, on_built_);
    } else if (index_->root() != root) {
        index_->reset(root);
    }
    if (!index_->results() && !index_->building()) {
        // The top level at once, so the first completion has something; the whole follows.
        index_->set_building(true);
        // Runs in the caller with no cancel flag. store() clears the building state, which
        // start_refresh() then sets again.
        index_->store(file_index_build(root, /*shallow=*/true, extra_dir_, nullptr));
        index_->start_refresh();
    }
    index_->poll();
    index_->maybe_refresh();
    if (!index_->results()) return {};
    // "src/ma" gives prefix "src/" and needle "ma"; "ma" gives an empty prefix.
    const std::size_t slash = word.rfind('/');
    const std::string_view prefix = slash == std::string_view::npos ? std::string_view() : word.substr(0, slash + 1);
    const std::string_view needle = slash == std::string_view::npos ? word : word.substr(slash + 1);
    return file_index_query(*index_->results(), prefix, needle);
}

}  // namespace quorvel::capabilities::file_index
