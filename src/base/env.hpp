// An immutable snapshot of the process environment, and child environments built from it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class EnvSnapshot {
public:
    using Map = std::map<std::string, std::string, std::less<>>;
    // A name mapped to nullopt removes that variable from a child environment.
    using Overrides = std::map<std::string, std::optional<std::string>, std::less<>>;

    EnvSnapshot() = default;
    // Reads `environ` now. Only the start of the process should do this (see process_env()).
    static EnvSnapshot capture();
    // For tests and for explicit child environments.
    static EnvSnapshot from_map(Map vars);

    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return vars_.find(name) != vars_.end(); }
    const Map& vars() const { return vars_; }

    // This snapshot with `overrides` applied.
    EnvSnapshot with(const Overrides& overrides) const;
    // "NAME=value" entries, sorted by name, for an exec call.
    std::vector<std::string> entries() const;

private:
    Map vars_;
};

// The snapshot of the process environment, taken on the first call. Call it early in main,
// before any thread starts; nothing in the program calls setenv afterwards.
const EnvSnapshot& process_env();

// A NULL-terminated `char*` array over owned "NAME=value" strings, for execve and posix_spawn.
class EnvBlock {
public:
    explicit EnvBlock(const EnvSnapshot& env);
    EnvBlock(const EnvBlock&) = delete;
    EnvBlock& operator=(const EnvBlock&) = delete;

    char* const* envp() const { return pointers_.data(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace quorvel
