// The MEMORY block: what of the three scopes and the knowledge index fits the prompt budget.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/memory/store.hpp"

namespace quorvel::capabilities::memory {

inline constexpr std::string_view kBlockHeader =
    "=== MEMORY ===\nHistorical facts and preferences; verify changeable claims against current sources. Follow "
    "current user instructions when memory conflicts.\n";
inline constexpr std::size_t kBlockBudget = 3488;
inline constexpr std::size_t kEntryTextChars = 500;
inline constexpr std::size_t kIndexChars = 1000;

struct ScopeItem {
    MemoryEntry entry;
    std::optional<std::string> selected;  // the text shown, when selected
};

struct ScopeSelection {
    std::string label;  // "global", "project" or "local"
    std::filesystem::path path;
    std::vector<ScopeItem> items;  // candidates in file order
    std::optional<std::string> error;
    bool partial = false;
};

struct IndexSelection {
    std::filesystem::path path;
    std::string block;  // empty when not included
    std::optional<std::string> error;
    bool partial = false;
};

struct BlockStats {
    std::size_t omitted = 0;
    std::size_t shortened = 0;
    std::size_t read_errors = 0;
    bool partial = false;
};

struct MemoryBlock {
    std::string text;
    std::vector<ScopeSelection> scopes;  // global, project, local
    IndexSelection index;
    std::optional<std::string> warning;
    Instant now;
};

// Counts of one block; omitted means active but not selected.
BlockStats block_stats(const MemoryBlock& block);
std::size_t scope_omitted(const ScopeSelection& scope, Instant now);
std::size_t scope_shortened(const ScopeSelection& scope);

// Never fails: unreadable sources are recorded in their selection and counted in the warning. An
// index inside the project's root (`project.root`) is read without following links below it.
MemoryBlock memory_render_prompt(const MemoryFile& global, const MemoryFile& project, const MemoryFile& local,
                                 std::string_view project_name, const std::filesystem::path& index_path,
                                 Instant now);
MemoryBlock memory_render_prompt(const MemoryFile& global, const MemoryFile& project, const MemoryFile& local,
                                 std::string_view project_name, const std::filesystem::path& index_path);

}  // namespace quorvel::capabilities::memory
