// The per-project storage key: a stable 16-digit hex name derived from a project directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::config {

// Spellings that differ only in letter case, slash kind, one trailing slash, doubled
// separators or "." components give the same key. The path is not resolved.
std::string project_key(const std::filesystem::path& dir);

// SipHash-1-3 of `bytes` under the all-zero key.
std::uint64_t siphash13_zero_key(std::string_view bytes);

// The byte stream hashed for a normalised, lower-cased path text (exposed for tests).
std::string project_key_stream(std::string_view text);

}  // namespace quorvel::config
