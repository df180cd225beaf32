// The receipt of a rewind transaction, as far as the runtime and the front-end host read it: the
// session it belongs to and, when files of the working tree were restored, which ones.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::coding::runtime {

// Present only together with a recovery tree: restored files without one do not occur.
struct CodeRestore {
    std::string recovery_tree;                // a tree id in the code rewind store
    std::vector<std::string> restored_files;  // in the order they were restored
    bool operator==(const CodeRestore&) const = default;
};

struct RewindReceipt {
    std::string session_id;
    std::optional<CodeRestore> code_restore;

    // The restored paths in order, borrowed from the receipt (empty without a code restore);
    // callers that keep them copy them before the receipt moves on.
    std::span<const std::string> restored_files() const {
        if (!code_restore) return {};
        return code_restore->restored_files;
    }

    bool operator==(const RewindReceipt&) const = default;
};

// The list as the runtime keeps it when it completes a rewind: an empty list counts as none.
inline std::optional<std::vector<std::string>> kept_restored_files(const RewindReceipt& receipt) {
    const std::span<const std::string> files = receipt.restored_files();
    if (files.empty()) return std::nullopt;
    return std::vector<std::string>(files.begin(), files.end());
}

}  // namespace quorvel::coding::runtime
