// The [datalog] section: the per-turn data log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::config {

// The directory an absent [datalog] gives; the data log compares a configured `dir` with it.
inline constexpr std::string_view kDefaultDatalogDir = "~/.quorvel/datalog";

// The default record; a present [datalog] without `dir` leaves `dir` unset instead.
struct DatalogConfig {
    bool enabled = false;
    std::optional<std::string> dir{std::string(kDefaultDatalogDir)};

    bool operator==(const DatalogConfig&) const = default;
};

}  // namespace quorvel::config
