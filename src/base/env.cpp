// Environment snapshot.
#include "base/env.hpp"
#include "base/env_capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quorvel {

// Copies the process environment into a sorted map and serves lookups, altered copies and
// exec-ready arrays from that copy. The process-wide copy sits in one static cell:
// capture_process_env fills it once, and process_env aborts if it is called earlier. Changes go
// into new snapshots through with(), and EnvBlock turns a snapshot into the pointer array for
// starting a child.
EnvSnapshot EnvSnapshot::capture() {
    Map vars;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto eq = text.find('=');
        // An entry without '=' cannot be passed on meaningfully; the first of duplicate names wins,
        // as getenv does.
        if (eq == std::string_view::npos || eq == 0) continue;
        vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return from_map(std::move(vars));
}

EnvSnapshot EnvSnapshot::from_map(Map vars) {
    EnvSnapshot snapshot;
    snapshot.vars_ = std::move(vars);
    return snapshot;
}

std::optional<std::string_view> EnvSnapshot::get(std::string_view name) const {
    const auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return std::string_view(it->second);
}

// Works on a copy, so this snapshot keeps its values. Removing a name that is not set does
// nothing.
EnvSnapshot EnvSnapshot::with(const Overrides& overrides) const {
    EnvSnapshot out = *this;
    for (const auto& [name, value] : overrides) {
        if (value) {
            out.vars_.insert_or_assign(name, *value);
        } else {
            const auto it = out.vars_.find(name);
            if (it != out.vars_.end()) out.vars_.erase(it);
        }
    }
    return out;
}

std::vector<std::string> EnvSnapshot::entries() const {
    std::vector<std::string> out;
    out.reserve(vars_.size());
    for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
    return out;
}

namespace {
EnvCell& process_cell();
// Defaults the start puts into the process's snapshot; read once, by its first capture.
EnvSnapshot::Overrides& process_overrides() {
    static EnvSnapshot::Overrides overrides;
    return overrides;
}
}  // namespace

const EnvSnapshot& EnvCell::capture() {
    // Callers arriving during the first capture wait for it, so each returns a filled snapshot. If
    // the read throws, the next call tries again.
    std::call_once(once_, [this] {
        snapshot_ = EnvSnapshot::capture();
        // Other EnvCell objects hold environ as read; the defaults go into the process's own cell
        // alone.
        if (this == &process_cell()) snapshot_ = snapshot_.with(process_overrides());
        // Stored after the snapshot is final, so a thread that sees true in captured() also sees
        // the finished map.
        captured_.store(true, std::memory_order_release);
    });
    return snapshot_;
}

const EnvSnapshot& EnvCell::get() const {
    if (!captured()) {
        std::fputs("the process environment was read before the start captured it\n", stderr);
        std::abort();
    }
    return snapshot_;
}

namespace {
EnvCell& process_cell() {
    static EnvCell cell;
    return cell;
}
}  // namespace

const EnvSnapshot& capture_process_env() { return process_cell().capture(); }

const EnvSnapshot& capture_process_env(const EnvSnapshot::Overrides& overrides) {
    // Overrides passed after the capture are ignored and the existing snapshot is returned.
    if (!process_cell().captured()) process_overrides() = overrides;
    return process_cell().capture();
}

const EnvSnapshot& process_env() { return process_cell().get(); }

EnvBlock::EnvBlock(const EnvSnapshot& env) : entries_(env.entries()) {
    pointers_.reserve(entries_.size() + 1);
    // The pointers lead into the strings of entries_, so that vector must not change afterwards.
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

}  // namespace quorvel
