// Whether a session's stored files still open as a runtime would open them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::coding::runtime {

// None when the session opens (it is released at once); else the store's refusal as text.
// Blocking.
std::optional<std::string> native_session_health_probe(const std::filesystem::path& store_dir,
                                                       std::string_view session_id);

}  // namespace quorvel::coding::runtime
