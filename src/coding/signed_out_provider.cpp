// Requests while signed out fail with one fixed message.
#include "coding/signed_out_provider.hpp"

namespace quorvel::coding {

async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>>
SignedOutProvider::request(const std::vector<kernel::Message>&, const std::vector<kernel::ToolDef>&,
                           const capabilities::provider::RequestOptions&) {
    co_return capabilities::provider::ProviderError{std::nullopt, std::string(kSignedOutMessage), "", std::nullopt,
                                                    false};
}

}  // namespace quorvel::coding
