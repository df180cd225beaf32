// The progress line of a running search.
#include "capabilities/tools/search_envelope.hpp"

namespace quorvel::capabilities::tools {

std::string search_progress_line(std::uint64_t elapsed_secs, const std::string& display_base) {
    return "Searching \xC2\xB7 " + std::to_string(elapsed_secs) + "s elapsed \xC2\xB7 " + display_base +
           " \xC2\xB7 cancel to stop";
}

}  // namespace quorvel::capabilities::tools
