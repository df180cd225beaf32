// PlexusError: the framework's failures, each with its display text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvel::plexus {

struct StalledEntry {
    std::string id;
    std::vector<std::string> missing;
    bool operator==(const StalledEntry&) const = default;
};

struct PlexusError {
    enum class Kind {
        plugin_not_registered,
        already_provided,
        not_provided,
        mount_stalled,
        entry_failed,
        config_error,
    };

    static PlexusError plugin_not_registered(std::string entry, std::string plugin);
    static PlexusError already_provided(std::string seam, std::string incumbent, std::string claimant);
    static PlexusError not_provided(std::string seam);
    static PlexusError mount_stalled(std::vector<StalledEntry> entries);
    static PlexusError entry_failed(std::string entry, std::string message);
    static PlexusError config_error(std::string message);

    Kind kind;
    // The variant's fields in the order of its text.
    std::vector<std::string> fields;
    std::vector<StalledEntry> stalled;

    std::string message() const;
    // As a base Error whose message is the display text; "not provided" maps to not_found. The
    // variant travels with it: `error.detail<PlexusError>()`.
    Error to_error() const;
};

}  // namespace quorvel::plexus
