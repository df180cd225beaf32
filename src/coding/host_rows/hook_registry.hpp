// The kernel hooks a coding runtime built, by name, and the message cache their rows share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kernel/hook.hpp"
#include "kernel/message.hpp"

namespace quorvel::harness {
class Session;
}

namespace quorvel::coding::host_rows {

using MessageList = std::shared_ptr<const std::vector<kernel::Message>>;

// Shared by every `kernel-hooks` row of one tree. A plain lock: a failed writer cannot leave the
// map unreadable, so readers always read through.
class HookRegistry {
public:
    // Replaces a hook of the same name.
    void insert(std::string name, kernel::HookHandle hook);
    kernel::HookHandle find(const std::string& name) const;
    // In name order.
    std::vector<std::string> names() const;

    // The agent's log assembled as for display, reused while the agent's name, the count of
    // records committed to the log, the turn and the round stay the same. The count goes on
    // growing where the length does not (a reply taking its streamed pieces' place, a restore).
    MessageList log_messages(const harness::Session& session, std::uint64_t turn, std::uint32_t round);

private:
    struct CacheKey {
        std::string agent;
        std::uint64_t log_generation = 0;
        std::uint64_t committed = 0;
        std::uint64_t turn = 0;
        std::uint32_t round = 0;
        bool operator==(const CacheKey&) const = default;
    };

    mutable std::shared_mutex mutex_;
    std::map<std::string, kernel::HookHandle> hooks_;
    std::mutex cache_mutex_;
    CacheKey cache_key_;
    MessageList cached_;
};

}  // namespace quorvel::coding::host_rows
