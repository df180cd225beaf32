// The receipt of a rewind transaction as the runtime and the front-end host read it: the code
// rewind store's own receipt, of which they take the session and the restored files.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capabilities/session/rewind_transaction.hpp"

namespace quorvel::coding::runtime {

using RewindReceipt = capabilities::session::rewind::RewindReceipt;

// The restored paths in order, borrowed from the receipt (empty without a code restore, that is
// without a recovery tree); callers that keep them copy them before the receipt moves on.
inline std::span<const std::string> restored_files(const RewindReceipt& receipt) {
    if (!receipt.recovery_tree) return {};
    return receipt.restored_files;
}

// The list as the runtime keeps it when it completes a rewind: an empty list counts as none.
inline std::optional<std::vector<std::string>> kept_restored_files(const RewindReceipt& receipt) {
    const std::span<const std::string> files = restored_files(receipt);
    if (files.empty()) return std::nullopt;
    return std::vector<std::string>(files.begin(), files.end());
}

}  // namespace quorvel::coding::runtime
