// Computes the QUORVEL_HOME default from an environment.
#include "cli/home_default.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "config/home.hpp"

namespace quorvel::cli {

// Works only on its arguments and changes no environment; the caller has to set the result.
// HOME=/home/u gives /home/u/.quorvel.
std::optional<std::string> quorvel_home_default(const EnvSnapshot::Map& env,
                                                const std::optional<std::string>& account_home) {
    if (auto it = env.find("QUORVEL_HOME"); it != env.end() && config::home_override_is_set(it->second)) {
        return std::nullopt;
    }
    std::string profile;
    if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) {
        profile = it->second;
    } else if (account_home && !account_home->empty()) {
        profile = *account_home;
    } else {
        return std::nullopt;
    }
    return (std::filesystem::path(profile) / ".quorvel").string();
}

std::optional<std::string> account_home_dir() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit, in which case 16384 bytes are used.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and then leaves `found` null, so both
    // need checking.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
        return std::nullopt;
    }
    // pw_dir points into `buffer`, so it must be copied before returning.
    return std::string(found->pw_dir);
}

}  // namespace quorvel::cli
