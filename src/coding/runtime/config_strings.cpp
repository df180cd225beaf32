// The handle's selection texts.
#include "coding/runtime/config_strings.hpp"

#include "coding/runtime/runtime_limits.hpp"

namespace quorvel::coding::runtime {

// Guards the model and provider texts and a version counter with one mutex, so a reader gets both
// texts from the same publish. Each publish raises the counter, even when the pair is unchanged,
// and a waiter sleeps until it differs from the version last seen.
ConfigStrings ConfigStringCell::read() const {
    std::lock_guard lock(mutex_);
    return strings_;
}

std::uint64_t ConfigStringCell::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

std::uint64_t ConfigStringCell::wait_past(std::uint64_t seen, std::chrono::milliseconds patience) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a publish made since the caller read its version
    // is not missed: with 3 seen and 4 current, this returns at once.
    changed_.wait_for(lock, patience, [&] { return version_ != seen; });
    return version_;
}

void publish_config_strings(ConfigStringCell& cell, std::string model, std::string provider) {
    {
        std::lock_guard lock(cell.mutex_);
        cell.strings_ = ConfigStrings{std::move(model), std::move(provider)};
        ++cell.version_;
    }
    cell.changed_.notify_one();
}

ConfigStrings selection_strings(const RuntimeConfig& config) {
    if (!config.settings.model) return {};
    return ConfigStrings{config.settings.model->model, config.settings.model->provider};
}

}  // namespace quorvel::coding::runtime
