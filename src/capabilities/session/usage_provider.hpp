// A provider wrapper that books the tokens of delegated requests into the session's detached
// model usage, which no turn of the session records.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "capabilities/provider/provider.hpp"
#include "capabilities/session/usage_stats.hpp"

namespace quorvel::capabilities::session {

// Adds the counts (saturating) to the entry of the two keys in `detached_model_usage`, or appends
// one, under the metadata lock; all-zero counts write nothing.
Result<void> record_detached_usage(const std::filesystem::path& dir, std::string_view session_id,
                                   const std::string& provider_id, const std::string& model_id,
                                   const TokenBreakdown& tokens, Clock& clock = system_clock());

// Where a failure to book the usage is reported; the stream itself never fails for it.
struct UsageWarningSlot {
    std::mutex mutex;
    std::optional<std::string> text;
};

struct UsageBooking {
    std::string session_id;
    std::string provider_id;
    std::string model_id;
    std::filesystem::path session_dir;
    std::shared_ptr<UsageWarningSlot> warnings;  // may be null
    Clock* clock = &system_clock();
};

class UsageProvider final : public provider::Provider {
public:
    UsageProvider(UsageBooking booking, provider::ProviderPtr inner);

    std::string_view model() const override { return inner_->model(); }
    std::uint32_t context_window() const override { return inner_->context_window(); }
    bool supports_vision() const override { return inner_->supports_vision(); }
    std::vector<std::string> reasoning_effort_levels() const override { return inner_->reasoning_effort_levels(); }
    void set_session_id(std::string_view id) override { inner_->set_session_id(id); }
    async::Task<std::variant<provider::EventStreamPtr, provider::ProviderError>> request(
        const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
        const provider::RequestOptions& options) override;

private:
    std::shared_ptr<const UsageBooking> booking_;
    provider::ProviderPtr inner_;
};

}  // namespace quorvel::capabilities::session
