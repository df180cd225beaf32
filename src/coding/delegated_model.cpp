// Forwarding every provider operation to the provider signed in for delegated work.
#include "coding/delegated_model.hpp"

#include <utility>

namespace quorvel::coding {

// Holds the provider for delegated work and lets it be swapped while requests run. Changing the
// model of a bound slot, or the binding itself, drops the provider, and the next acquire builds
// another. DelegatedModel asks the slot afresh on each forwarded call and keeps its own reference,
// so a swap does not pull the provider from under a running request. Old providers are moved out
// under the lock and released after it.
void DelegatedWorkSlot::replace(capabilities::provider::ProviderPtr next) {
    capabilities::provider::ProviderPtr previous;
    {
        std::unique_lock lock(mutex_);
        previous = std::exchange(provider_, std::move(next));
    }
    // `previous` goes outside the lock: its last owner may run a long destructor.
}

capabilities::provider::ProviderPtr DelegatedWorkSlot::current() const {
    Result<capabilities::provider::ProviderPtr> acquired = acquire();
    // A build error becomes null here; callers that need its text use acquire.
    return acquired ? std::move(*acquired) : nullptr;
}

Result<capabilities::provider::ProviderPtr> DelegatedWorkSlot::acquire() const {
    {
        std::shared_lock lock(mutex_);
        // The common case takes only the shared lock, so readers do not block each other. With
        // neither provider nor binding, the answer is a success holding null.
        if (provider_ || !binding_) return provider_;
    }
    std::unique_lock lock(mutex_);
    // Checked again because another thread may have built the provider between the two locks;
    // otherwise both would build one.
    if (provider_ || !binding_) return provider_;
    // Runs under the exclusive lock, so other users of the slot wait and the build must not call
    // back into it. A failure stores nothing, so the next acquire tries again.
    Result<capabilities::provider::ProviderPtr> built = binding_->build(model_);
    if (!built) return built.error();
    provider_ = std::move(*built);
    return provider_;
}

void DelegatedWorkSlot::set_model(std::string model) {
    capabilities::provider::ProviderPtr previous;
    {
        std::unique_lock lock(mutex_);
        model_ = std::move(model);
        // Without a binding nothing could rebuild the provider, so one set through replace stays
        // and only the name changes.
        if (binding_) previous = std::exchange(provider_, nullptr);
    }
}

std::string DelegatedWorkSlot::model_name() const {
    std::shared_lock lock(mutex_);
    return model_;
}

void DelegatedWorkSlot::rebind(DelegateBinding binding) {
    capabilities::provider::ProviderPtr previous_provider;
    std::optional<DelegateBinding> previous_binding;
    {
        std::unique_lock lock(mutex_);
        // Read before `binding` is moved from on the next line.
        model_ = binding.model_id;
        previous_binding = std::exchange(binding_, std::move(binding));
        previous_provider = std::exchange(provider_, nullptr);
    }
}

std::optional<std::string> DelegatedWorkSlot::bound_model() const {
    std::shared_lock lock(mutex_);
    if (!binding_) return std::nullopt;
    return binding_->model_name;
}

namespace delegated_model_detail {

// Keeps the provider that opened a stream alive for as long as the stream runs.
class DelegatedStream final : public capabilities::provider::EventStream {
public:
    DelegatedStream(capabilities::provider::ProviderPtr owner, capabilities::provider::EventStreamPtr inner)
        : owner_(std::move(owner)), inner_(std::move(inner)) {}
    // The stream may still use its provider while being destroyed, so it goes before the owner.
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
    // The view points into names_, not into the provider, which may be gone once this call
    // returns. A name seen before reuses its entry.
    return *names_.insert(std::move(model)).first;
}

std::uint32_t DelegatedModel::context_window() const {
    capabilities::provider::ProviderPtr current = slot_->current();
    // Zero stands both for no provider and for one that failed to build.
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

// The arguments are references used after the coroutine may have suspended, so the caller must
// keep them alive until the task completes.
async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> DelegatedModel::request(
    const std::vector<kernel::Message>& messages, const std::vector<kernel::ToolDef>& tools,
    const capabilities::provider::RequestOptions& options) {
    // Uses acquire rather than current so that a build failure reaches the caller with its own
    // text.
    Result<capabilities::provider::ProviderPtr> acquired = slot_->acquire();
    if (!acquired)
        co_return capabilities::provider::ProviderError{std::nullopt, acquired.error().to_string(), "", std::nullopt, false};
    capabilities::provider::ProviderPtr current = std::move(*acquired);
    // Reached when acquire succeeds with null, as with an empty slot that has no binding.
    if (!current) co_return capabilities::provider::ProviderError{std::nullopt, std::string(kNoDelegatedModel), "", std::nullopt, false};
    auto opened = co_await current->request(messages, tools, options);
    // Only a stream needs the provider after this coroutine ends, so it takes the reference along.
    // An error is passed on unchanged.
    if (auto* stream = std::get_if<capabilities::provider::EventStreamPtr>(&opened))
        co_return std::make_unique<delegated_model_detail::DelegatedStream>(std::move(current), std::move(*stream));
    co_return std::move(opened);
}

}  // namespace quorvel::coding
