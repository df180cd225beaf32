// Forwarding every provider operation to the provider signed in for delegated work.
#include "coding/delegated_model.hpp"

#include <utility>

namespace quorvel::coding {

void DelegatedWorkSlot::replace(capabilities::provider::ProviderPtr next) {
    capabilities::provider::ProviderPtr previous;
    {
        std::unique_lock lock(mutex_);
        previous = std::exchange(provider_, std::move(next));
    }
    // `previous` goes outside the lock: its last owner may run a long destructor.
}

capabilities::provider::ProviderPtr DelegatedWorkSlot::current() const {
    std::shared_lock lock(mutex_);
    return provider_;
}

namespace delegated_model_detail {

// Keeps the provider that opened a stream alive for as long as the stream runs.
class DelegatedStream final : public capabilities::provider::EventStream {
public:
    DelegatedStream(capabilities::provider::ProviderPtr owner, capabilities::provider::EventStreamPtr inner)
        : owner_(std::move(owner)), inner_(std::move(inner)) {}
    ~DelegatedStream() override { inner_.reset(); }
    async::Task<std::optional<capabilities::provider::StreamEvent>> next() override { return inner_->next(); }

private:
    capabilities::provider::ProviderPtr owner_;
    capabilities::provider::EventStreamPtr inner_;
};

}  // namespace delegated_model_detail

DelegatedModel::DelegatedModel(std::string name, std::shared_ptr<DelegatedWorkSlot> slot)
    : name_(std::move(name)), slot_(std::move(slot)) {}

std::string_view DelegatedModel::model() const {
    capabilities::provider::ProviderPtr current = slot_->current();
    if (!current) return {};
    std::string model(current->model());
    std::lock_guard lock(names_mutex_);
    return *names_.insert(std::move(model)).first;
}

std::uint32_t DelegatedModel::context_window() const {
    capabilities::provider::ProviderPtr current = slot_->current();
    return current ? current->context_window() : 0;
}

bool DelegatedModel::supports_vision() const {
    capabilities::provider::ProviderPtr current = slot_->current();
    return current && current->supports_vision();
}

std::vector<std::string> DelegatedModel::reasoning_effort_levels() const {
    capabilities::provider::ProviderPtr current = slot_->current();
    return current ? current->reasoning_effort_levels() : std::vector<std::string>{};
}

async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> DelegatedModel::request(
    const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
    const capabilities::provider::RequestOptions& options) {
    capabilities::provider::ProviderPtr current = slot_->current();
    if (!current) co_return capabilities::provider::ProviderError{std::nullopt, std::string(kNoDelegatedModel), "", std::nullopt, false};
    auto opened = co_await current->request(messages, tools, options);
    if (auto* stream = std::get_if<capabilities::provider::EventStreamPtr>(&opened))
        co_return std::make_unique<delegated_model_detail::DelegatedStream>(std::move(current), std::move(*stream));
    co_return std::move(opened);
}

}  // namespace quorvel::coding
