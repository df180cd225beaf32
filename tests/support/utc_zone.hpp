// Local time is UTC while one of these lives, whatever the machine's zone; the zone before is put back.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quorvel::testing {

class UtcZone {
public:
    UtcZone() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~UtcZone() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    UtcZone(const UtcZone&) = delete;
    UtcZone& operator=(const UtcZone&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace quorvel::testing
