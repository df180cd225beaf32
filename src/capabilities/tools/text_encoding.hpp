// The one decoding policy of the file tools: UTF-8, else GB18030 for files whose extension marks
// them as text; a byte-order mark overrides the fallback. No statistical guessing.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::capabilities::tools::text_encoding {

inline constexpr std::array<std::string_view, 33> kTextExtensions = {
    "txt", "md",  "markdown", "csv", "tsv", "log",  "sql", "ini", "conf", "cfg", "toml",
    "yaml", "yml", "html",    "htm", "xml", "json", "js",  "ts",  "css",  "py",  "rb",
    "go",  "rs",  "c",        "h",   "cpp", "hpp",  "java", "kt", "sh",   "bat", "ps1"};

struct DecodedText {
    std::string text;
    std::string encoding;  // the encoding actually used
    bool malformed = false;
};

// A byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides and is removed; else `fallback` decodes.
DecodedText decode_text(std::string_view bytes, const char* fallback);

// GB18030 for a file with a listed extension, when it decodes without one malformed sequence.
std::optional<std::string> decode_legacy_text(const std::filesystem::path& path, std::string_view bytes);

// UTF-8 bytes unchanged, or GB18030 when `legacy`; none when a character has no GB18030 form.
std::optional<std::string> encode_legacy_text(std::string_view text, bool legacy);

}  // namespace quorvel::capabilities::tools::text_encoding
