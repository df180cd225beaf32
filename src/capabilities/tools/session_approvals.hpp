// The scope keys the person approved for the rest of a session, shared by every gate of it.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::capabilities::tools {

class SessionApprovals {
public:
    bool is_approved(std::string_view key) const;
    void approve(std::string_view key);

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> keys_;
};

}  // namespace quorvel::capabilities::tools
