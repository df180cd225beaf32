// The service of the `llm` and `llm-utility` seams: a shared model back end.
#pragma once

#include <memory>
#include <utility>

#include "capabilities/provider/provider.hpp"
#include "plexus/seams.hpp"

namespace quorvel::plexus {

// Holds the back end so the framework's seam table can carry it without knowing its interface.
class Provider {
public:
    explicit Provider(capabilities::provider::ProviderPtr backend) : backend_(std::move(backend)) {}
    const capabilities::provider::ProviderPtr& backend() const { return backend_; }

private:
    capabilities::provider::ProviderPtr backend_;
};

}  // namespace quorvel::plexus
