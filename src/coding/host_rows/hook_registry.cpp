// The hook registry's map and its one-entry cache of assembled log messages.
#include "coding/host_rows/hook_registry.hpp"

#include "harness/session.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::coding::host_rows {

void HookRegistry::insert(std::string name, kernel::HookHandle hook) {
    std::unique_lock lock(mutex_);
    hooks_[std::move(name)] = std::move(hook);
}

kernel::HookHandle HookRegistry::find(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = hooks_.find(name);
    return it == hooks_.end() ? nullptr : it->second;
}

std::vector<std::string> HookRegistry::names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    out.reserve(hooks_.size());
    for (const auto& [name, hook] : hooks_) out.push_back(name);
    return out;
}

MessageList HookRegistry::log_messages(const harness::Session& session, std::uint64_t turn, std::uint32_t round) {
    const harness::session::LogVersion version = harness::session::log_version(session);
    CacheKey key{session.id(), version.generation, version.appended, turn, round};
    {
        std::lock_guard lock(cache_mutex_);
        if (cached_ && cache_key_ == key) return cached_;
    }
    std::vector<harness::LogRecord> records = harness::session::log_events(session);
    // A record committed between the two reads makes the key older than the list: the next call misses.
    auto assembled = std::make_shared<const std::vector<kernel::Message>>(kernel::message::assemble_for_display(records));
    std::lock_guard lock(cache_mutex_);
    cache_key_ = std::move(key);
    cached_ = assembled;
    return assembled;
}

}  // namespace quorvel::coding::host_rows
