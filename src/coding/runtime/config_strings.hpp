// The runtime handle's copy of the configuration's two selection texts (model and provider), for
// front ends that read them without asking the runtime task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace quorvel::coding::runtime {

struct RuntimeConfig;

struct ConfigStrings {
    std::string model;
    std::string provider;
    bool operator==(const ConfigStrings&) const = default;
};

class ConfigStringCell {
public:
    ConfigStrings read() const;
    std::uint64_t version() const;
    // Waits until the pair was replaced after `seen` (a version), or the time ran out; the
    // version it found.
    std::uint64_t wait_past(std::uint64_t seen, std::chrono::milliseconds patience) const;

private:
    friend void publish_config_strings(ConfigStringCell& cell, std::string model, std::string provider);
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    ConfigStrings strings_;
    std::uint64_t version_ = 0;
};

// Replaces the pair and wakes one waiter.
void publish_config_strings(ConfigStringCell& cell, std::string model, std::string provider);

// The configuration's model id and provider name; empty texts without a model.
ConfigStrings selection_strings(const RuntimeConfig& config);

}  // namespace quorvel::coding::runtime
