// The endpoint of the Responses back end.
#include "capabilities/provider/responses/settings.hpp"

namespace quorvel::capabilities::provider::responses {

std::string responses_endpoint(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + "/responses";
}

}  // namespace quorvel::capabilities::provider::responses
