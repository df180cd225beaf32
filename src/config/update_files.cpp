// Self-update work-file names.
#include "config/update_files.hpp"

#include <algorithm>

namespace quorvel::config {
namespace {
// Builds the updater's work-file names from one prefix and recognises the rolling name, with or
// without a number. The check takes its stem from the builder, so the two cannot drift apart.
constexpr std::string_view kHiddenPrefix = ".quorvel";
}

std::string update_probe_name() { return std::string(kHiddenPrefix) + ".writable-probe"; }
std::string update_download_name() { return std::string(kHiddenPrefix) + ".download"; }
std::string update_rolling_name() { return std::string(kHiddenPrefix) + ".rolling"; }

bool is_update_rolling_name(std::string_view name) {
    const std::string slot = update_rolling_name();
    if (!name.starts_with(slot)) return false;
    std::string_view rest = name.substr(slot.size());
    if (rest.empty()) return true;
    // A bare "-" must be refused here, since all_of is true for an empty range.
    if (rest.front() != '-' || rest.size() == 1) return false;
    rest.remove_prefix(1);
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace quorvel::config
