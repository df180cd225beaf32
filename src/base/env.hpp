// An immutable snapshot of the process environment, and child environments built from it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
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

// A snapshot taken once, when asked for, and refused before that: code that read the environment
// before the start took its snapshot would see another environment than everyone else.
class EnvCell {
public:
    // Reads `environ` on the first call; later calls return that snapshot.
    const EnvSnapshot& capture();
    // The captured snapshot; before capture() this ends the process with a message saying so.
    const EnvSnapshot& get() const;
    bool captured() const { return captured_.load(std::memory_order_acquire); }

private:
    std::once_flag once_;
    std::atomic<bool> captured_ = false;
    EnvSnapshot snapshot_;
};

// Takes the process's snapshot. `main` calls it once the environment is final (after the start-up
// defaults are set) and before any other thread starts; nothing calls setenv afterwards.
const EnvSnapshot& capture_process_env();
// The process's snapshot; using it before capture_process_env() ends the process with a message.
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
