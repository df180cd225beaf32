// The todo sidecar: a session's current todo list beside its other files, with the position of
// the last todo call the list reflects; its record, reading and the one writer.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::uint64_t kTodoSidecarLimit = 262144;
inline constexpr std::string_view kTodoSidecarKind = "todo sidecar";

struct TodoSidecarItem {
    std::string content;
    std::string status;  // "pending", "in_progress" or "completed" as written; read back unchanged
    bool operator==(const TodoSidecarItem&) const = default;
};

// Ordered by turn, then round, then index.
struct TodoCallPosition {
    std::uint64_t turn = 0;
    std::uint32_t round = 0;
    std::uint32_t index = 0;
    auto operator<=>(const TodoCallPosition&) const = default;
};

struct TodoSidecar {
    std::vector<std::uint64_t> source_seqs;  // written only when not empty
    std::vector<TodoSidecarItem> todos;
    std::uint64_t message_count = 0;
    std::optional<TodoCallPosition> through;  // written only when present
    bool operator==(const TodoSidecar&) const = default;
};

// At most 4 sources and none of them 0; readers treat other stored lists as empty.
bool todo_sources_valid(const std::vector<std::uint64_t>& sources);

// Compact JSON, keys in record order. Corrupt "invalid source references" for bad sources,
// TooLarge above 256 KiB.
Result<std::string> encode_todo_sidecar(const TodoSidecar& sidecar);
// Corrupt ("todo sidecar", the reader's message) for anything but one sidecar object.
Result<TodoSidecar> decode_todo_sidecar(std::string_view bytes);

// `<id>.todos` (native) or `<id>.todos.json` (legacy); none when the file does not exist.
Result<std::optional<TodoSidecar>> read_todo_sidecar(const std::filesystem::path& dir, std::string_view id);
// Replaces the file atomically (0600). When the list cannot be stored (too large, bad sources, a
// failed write) the previous file is removed, since it no longer describes the conversation.
Result<void> write_todo_sidecar(const std::filesystem::path& dir, std::string_view id, const TodoSidecar& sidecar);

}  // namespace quorvel::capabilities::session
