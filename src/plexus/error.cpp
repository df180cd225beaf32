// Display texts of the framework's failures.
#include "plexus/error.hpp"

namespace quorvel::plexus {

// Builds the framework's failures and renders them as text. Each factory stores its strings in
// `fields` by position, and message() reads them back by the same index, so the two must change
// together. to_error() wraps that text in a base Error and attaches the PlexusError itself.
PlexusError PlexusError::plugin_not_registered(std::string entry, std::string plugin) {
    return {Kind::plugin_not_registered, {std::move(entry), std::move(plugin)}, {}};
}
// The order matters to message(): fields[1] is the current holder and fields[2] the one refused.
// Swapping them would still compile, since all three are strings.
PlexusError PlexusError::already_provided(std::string seam, std::string incumbent, std::string claimant) {
    return {Kind::already_provided, {std::move(seam), std::move(incumbent), std::move(claimant)}, {}};
}
PlexusError PlexusError::not_provided(std::string seam) {
    return {Kind::not_provided, {std::move(seam)}, {}};
}
// The only kind that fills `stalled`; `fields` stays empty, so message() must not index it for
// this kind.
PlexusError PlexusError::mount_stalled(std::vector<StalledEntry> entries) {
    return {Kind::mount_stalled, {}, std::move(entries)};
}
PlexusError PlexusError::entry_failed(std::string entry, std::string message) {
    return {Kind::entry_failed, {std::move(entry), std::move(message)}, {}};
}
PlexusError PlexusError::config_error(std::string message) {
    return {Kind::config_error, {std::move(message)}, {}};
}

std::string PlexusError::message() const {
    switch (kind) {
        case Kind::plugin_not_registered:
            return "entry `" + fields[0] + "` names plugin `" + fields[1] + "`, which is not in the registry";
        case Kind::already_provided:
            return "service `" + fields[0] + "` is already provided by `" + fields[1] + "`; `" + fields[2] +
                   "` cannot claim it (unload the incumbent or isolate a realm)";
        case Kind::not_provided:
            return "service `" + fields[0] + "` is not provided";
        // Gives one line per entry, with its missing names joined by commas: id "a" missing "x"
        // and "y" adds "- `a` waits for: x, y" on a new line.
        case Kind::mount_stalled: {
            std::string text = "mounting stalled with unsatisfied dependencies:";
            for (const auto& entry : stalled) {
                text += "\n  - `" + entry.id + "` waits for: ";
                for (std::size_t i = 0; i < entry.missing.size(); ++i) {
                    if (i) text += ", ";
                    text += entry.missing[i];
                }
            }
            return text;
        }
        case Kind::entry_failed:
            return "entry `" + fields[0] + "` failed to apply: " + fields[1];
        case Kind::config_error:
            return "config error: " + fields[0];
    }
    // Reached only if `kind` holds a value outside the enumerators, as each listed case returns.
    return {};
}

Error PlexusError::to_error() const {
    return Error(kind == Kind::not_provided ? ErrorKind::not_found : ErrorKind::other, message()).with_detail(*this);
}

}  // namespace quorvel::plexus
