// Names of the self-updater's work files beside the executable, shared with the uninstaller.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::config {

// ".quorvel.writable-probe": proves the executable's folder is writable.
std::string update_probe_name();
// ".quorvel.download": the new executable while it downloads.
std::string update_download_name();
// ".quorvel.rolling": where the old executable is moved aside.
std::string update_rolling_name();

// The rename slot itself, or the slot followed by "-" and one or more ASCII digits.
bool is_update_rolling_name(std::string_view name);

}  // namespace quorvel::config
