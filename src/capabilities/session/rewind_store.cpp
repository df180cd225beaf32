// Pin names and the argument checks every rewind store operation makes before git sees a value.
#include "capabilities/session/rewind_store.hpp"

#include <unistd.h>

#include <atomic>

#include "capabilities/session/rewind_error.hpp"

namespace quorvel::capabilities::session {

// Makes pin names and checks tree ids and paths before they are used. The atomic counter keeps
// names apart when one process asks twice within a millisecond. Both checks hand back an error
// carrying the refused text.
std::string capture_pin_name(std::int64_t now_unix_ms) {
    static std::atomic<std::uint64_t> counter{0};
    return "refs/quorvel/capture/" + std::to_string(::getpid()) + "-" + std::to_string(now_unix_ms) + "-" +
           std::to_string(counter.fetch_add(1));
}

Result<void> check_tree_id(std::string_view id) {
    const bool hex = !id.empty() && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    // Abbreviated ids and upper-case digits are refused here, unlike in check_object_id.
    if (!hex || (id.size() != 40 && id.size() != 64))
        return Error(ErrorKind::invalid_data, "invalid workspace checkpoint tree id: " + std::string(id));
    return {};
}

Result<void> check_relative_path(std::string_view path) {
    bool plain = !path.empty() && path.front() != '/' && path.find('\0') == std::string_view::npos &&
                 path.find('\\') == std::string_view::npos;
    // The bound includes path.size() so that a trailing slash is caught: for "a/" the second round
    // starts at 2 and finds an empty part.
    for (std::size_t at = 0; plain && at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") plain = false;
        at = end + 1;
    }
    if (!plain) return rewind::unsafe_path(std::string(path));
    return {};
}

}  // namespace quorvel::capabilities::session
